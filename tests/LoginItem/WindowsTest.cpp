// The agent's two windows, loaded from the interface files the build put into the agent
// bundle, on Qt's offscreen platform.

#include <gtest/gtest.h>
#include <syslog.h>
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <thread>

#include "LoginItem/RememberWindowController.h"
#include "Shared/Logging.h"
#include "Shared/gui/InfoWindowController.h"
#include "Shared/gui/WindowHelpers.h"
#include "tests/support/TempDir.h"

using sentrel::RememberWindowController;
using sentrel::gui::InfoWindowController;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path kResources = SENTREL_HELPER_RESOURCES;

// One application for the whole run, gone before exit (Qt must not outlive its globals).
class QtApplication : public ::testing::Environment {
  public:
    void SetUp() override {
        // Qt reads this variable while the application object is being constructed, so it must be
        // set first. Set later, Qt would look for a real display and abort on a machine that has
        // none.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = new QApplication(argc_, argv_);
    }
    void TearDown() override {
        // Objects passed to deleteLater are freed by an event loop, and none runs once the tests
        // are over. A null receiver delivers the pending deletions for all objects while the
        // application still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete app_;
    }

  private:
    // QApplication keeps references to argc and argv instead of copying them, so they are members
    // that live as long as app_ does. The array of 8 holds the seven letters and the terminator,
    // and argv_ ends in the customary null.
    int argc_ = 1;
    char name_[8] = "windows";
    char* argv_[2] = {name_, nullptr};
    QApplication* app_ = nullptr;
};
// The initializer runs before main, so the environment is registered before the tests start.
// googletest owns the object from here on and deletes it.
[[maybe_unused]] auto* const kApplication = ::testing::AddGlobalTestEnvironment(new QtApplication);

// Lines logged at LOG_ERR while it lives.
class ErrorLog {
  public:
    ErrorLog() {
        // The sink captures this, so it must not stay installed after the object dies; the
        // destructor puts an empty function in its place. The mutex lets a line arrive from a
        // thread other than the one that reads the list.
        sentrel::setSyslogSink([this](int priority, const std::string&, const std::string& m) {
            std::lock_guard lock(mutex_);
            if (priority == LOG_ERR) lines_.push_back(m);
        });
    }
    ~ErrorLog() { sentrel::setSyslogSink({}); }
    // Returns a copy made under the lock, so the caller can compare it while more lines come in.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class InfoWindow : public ::testing::Test {
  protected:
    std::unique_ptr<InfoWindowController> make(const QString& message, const QString& title,
                                               int checkResult = 0) {
        // The services in order are the version check, the installed version and the URL opener.
        // With checkResult -1 the check leaves an error text in latest, otherwise it leaves
        // "1.2.0"; the window picks its message from the returned number.
        InfoWindowController::Services services{
            [this, checkResult](std::string& latest) {
                ++checks;
                latest = checkResult == -1 ? "failed to get latest version" : "1.2.0";
                return checkResult;
            },
            [] { return std::optional<std::string>("1.1.0"); },
            [this](const QUrl& url) { opened.push_back(url); },
        };
        auto c = std::make_unique<InfoWindowController>(kResources, services);
        c->configure(message, title);
        c->showWindow();
        return c;
    }

    // Atomic, so that the count also holds when the check runs outside the main thread.
    std::atomic<int> checks{0};
    // URLs are recorded here instead of being opened, so no browser starts during a test.
    std::vector<QUrl> opened;
};

}  // namespace

TEST_F(InfoWindow, UpdateTitleHidesTheFirstButtonAndCloseKeepsIt) {
    struct Case {
        QString title;
        bool firstButtonHidden;
    } cases[] = {{"update", true}, {"close", false}};
    for (const auto& c : cases) {
        auto w = make("a new version (<b>9</b>) is available!", c.title);
        ASSERT_TRUE(w->window()) << "InfoWindow.ui not loaded from " << kResources;
        ASSERT_TRUE(w->firstButton && w->actionButton && w->infoLabel);
        // isHidden reports the button's own flag. isVisible would also be false when merely a
        // parent is not shown, and would prove nothing about the title.
        EXPECT_EQ(w->firstButton->isHidden(), c.firstButtonHidden) << c.title.toStdString();
        EXPECT_EQ(w->actionButton->text(), c.title);
        EXPECT_EQ(w->infoLabel->text(), "a new version (<b>9</b>) is available!");
        // Plain text keeps the tags in the message as literal characters. With Qt's automatic
        // format, "<b>9</b>" would turn into a bold 9.
        EXPECT_EQ(w->infoLabel->textFormat(), Qt::PlainText);
        EXPECT_TRUE(w->overlayView->isHidden());
        EXPECT_TRUE(w->progressIndicator->isHidden());
    }
}

TEST_F(InfoWindow, CloseOnlyClosesAndUpdateOpensTheProductPage) {
    struct Case {
        QString title;
        bool opensPage;
    } cases[] = {{"close", false}, {"update", true}};
    for (const auto& c : cases) {
        // The list belongs to the fixture and both rounds share it, so an entry left over from one
        // round would falsify the count in the next.
        opened.clear();
        auto w = make("message", c.title);
        w->actionButton->click();
        EXPECT_FALSE(w->window()->isVisible()) << c.title.toStdString();
        if (c.opensPage) {
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened[0], InfoWindowController::productPage());
            EXPECT_EQ(opened[0].scheme(), "https");
            EXPECT_TRUE(opened[0].path().endsWith("/products/sentrel.html"));
        } else {
            EXPECT_TRUE(opened.empty());
        }
    }
}

TEST_F(InfoWindow, CheckShowsItsResultInTheWindow) {
    struct Case {
        int result;
        QString text;
        QString title;
        bool red;
    } cases[] = {
        {-1, "error, update check failed :(", "close", true},
        {0, "your version, (1.1.0), is current", "close", false},
        {1, "a new version (1.2.0) is available!", "update", false},
    };
    for (const auto& c : cases) {
        // Each round starts with the text that result 0 also ends with. The empty label checked
        // during the run is what shows that the text was really written again.
        auto w = make("your version, (1.1.0), is current", "close", c.result);
        // Taken before the check starts, so a result other than an error can be compared with the
        // label's original colour.
        const QColor normal = w->infoLabel->palette().color(QPalette::WindowText);
        auto* first = qobject_cast<QAbstractButton*>(w->firstButton.data());
        ASSERT_TRUE(first);
        first->click();  // the file wires it to updateBtnHandler

        // While the check runs: veiled, spinning, nothing to press.
        EXPECT_FALSE(w->overlayView->isHidden());
        // These expectations need the busy state to last until events are processed. The qWaitFor
        // below is the first place that does so after the click; another event loop turn before it
        // could let the result in early.
        EXPECT_FALSE(w->progressIndicator->isHidden());
        EXPECT_FALSE(first->isEnabled());
        EXPECT_FALSE(w->actionButton->isEnabled());
        EXPECT_TRUE(w->infoLabel->text().isEmpty());

        // The action button becomes enabled again when the result is shown, so it serves as the
        // sign that the check has finished.
        ASSERT_TRUE(QTest::qWaitFor([&] { return w->actionButton->isEnabled(); }, 5000));
        // Reads the count and sets it back to 0 in one step, so each round expects exactly 1.
        EXPECT_EQ(checks.exchange(0), 1);
        EXPECT_EQ(w->infoLabel->text(), c.text);
        EXPECT_EQ(w->actionButton->text(), c.title);
        QColor color = w->infoLabel->palette().color(QPalette::WindowText);
        EXPECT_EQ(color == QColor(Qt::red), c.red) << c.result;
        if (!c.red) {
            EXPECT_EQ(color, normal);
        }
        EXPECT_TRUE(w->overlayView->isHidden());
        EXPECT_TRUE(w->progressIndicator->isHidden());
        EXPECT_FALSE(first->isEnabled());  // one check per window
    }
}

TEST_F(InfoWindow, MakeModalRunsUntilTheWindowClosesOrGivesUpWithoutOne) {
    auto w = make("message", "close");
    // Written by the worker threads and read by the main thread, hence atomic. modalWhileWaiting
    // can be a plain bool because the timer callback runs on the main thread.
    std::atomic<bool> returned{false};
    bool modalWhileWaiting = false;
    // Runs inside the modal session, which the main thread is now in.
    QTimer::singleShot(300, [&] {
        modalWhileWaiting = w->window()->isModal() && w->window()->isVisible() && !returned;
        w->actionButton->click();
    });
    // makeModal blocks its caller until the window closes, so it is called from a second thread
    // while the main thread stays free to serve the window.
    std::thread modal([&] {
        sentrel::gui::makeModal(*w);
        returned = true;
    });
    // The main thread must keep processing events here. Joining straight away would block the
    // thread that the window and the timer depend on, and neither side would finish.
    ASSERT_TRUE(QTest::qWaitFor([&] { return returned.load(); }, 5000));
    modal.join();
    EXPECT_TRUE(modalWhileWaiting);
    EXPECT_FALSE(w->window()->isVisible());

    // No interface file: twenty looks, then back without a window.
    ErrorLog log;
    sentrel::test::TempDir empty;
    // The services are left empty, since no window appears from which a check or a page could be
    // requested.
    InfoWindowController missing(empty.path(), {});
    returned = false;
    auto start = std::chrono::steady_clock::now();
    std::thread lonely([&] {
        sentrel::gui::makeModal(missing);
        returned = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return returned.load(); }, 5000));
    lonely.join();
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound proves that the looks are spread over time and not made in one burst. The
    // upper bound is the 5000 ms wait above.
    EXPECT_GE(took, 900ms);
    EXPECT_FALSE(missing.isWindowLoaded());
    // Twenty looks, one line.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"failed to open interface file " +
                                                    (empty.path() / "InfoWindow.ui").string() +
                                                    " (No such file or directory)"});
}

TEST(WindowHelpers, HyperlinkShowsTheTextAsALink) {
    QLabel label;
    label.setText("help & <support>");
    // Text and address are encoded differently. In the label "&" becomes "&amp;" and "<" becomes
    // "&lt;", while the quotes in the address become %22, so they cannot end the href attribute
    // early.
    sentrel::gui::makeTextViewHyperlink(&label, QUrl("https://example.test/help?a=1&b=\"2\""));
    EXPECT_EQ(label.textFormat(), Qt::RichText);
    EXPECT_TRUE(label.openExternalLinks());
    EXPECT_EQ(label.text(),
              "<a href=\"https://example.test/help?a=1&amp;b=%222%22\" style=\"color: blue; "
              "text-decoration: underline;\">help &amp; &lt;support&gt;</a>");
}

namespace {

// One connection to a service double: records the request, and the test answers it.
class FakeService final : public sentrel::XPCProtocol {
  public:
    void initialize(std::function<void()>) override {}
    void heartBeat(std::function<void(bool)>) override {}
    void getAudioProcs(std::function<void(sentrel::ProcessList)>) override {}
    void getVideoProcs(bool, std::function<void(sentrel::ProcessList)>) override {}
    void updateVideoStatus(std::uint32_t, std::function<void()>) override {}
    void updateAudioStatus(std::uint32_t, std::function<void()>) override {}
    // Request and reply are stored at the same index, so replies[1] answers requests[1]. Nothing
    // is answered until the test calls the stored function, which lets it look at the state in
    // between.
    void whitelistProcess(const std::string& path, std::int64_t device,
                          std::function<void(bool)> reply) override {
        requests.push_back({path, device});
        replies.push_back(std::move(reply));
    }
    void unWhitelistProcess(const std::string&, std::int64_t, std::function<void(bool)>) override {}
    void killProcess(std::int32_t, std::function<void(bool)>) override {}
    void exit() override {}

    struct Request {
        std::string path;
        std::int64_t device;
    };
    std::vector<Request> requests;
    std::vector<std::function<void(bool)>> replies;
};

class FakeConnection final : public sentrel::ServiceConnection {
  public:
    explicit FakeConnection(FakeService& service) : service_(service) {}
    // Each connection returns the same service, so the requests of several popups collect in one
    // list in the order they were made.
    sentrel::XPCProtocol& proxy() override { return service_; }
    void invalidate() override { ++invalidated; }
    // Kept so that a test can call failure itself and play a lost connection at a chosen moment.
    void setFailureHandler(std::function<void()> handler) override { failure = std::move(handler); }
    int invalidated = 0;
    std::function<void()> failure;

  private:
    // A plain reference: the service must outlive its connections, including those still held by a
    // stored reply.
    FakeService& service_;
};

platform::notifications::UserNotification allowedAlert(const std::string& name,
                                                       std::int64_t device) {
    platform::notifications::UserNotification alert;
    alert.identifier = "A";
    // The path is built from the name, so "zoom" gives "/usr/bin/zoom". Device 1 makes the popup
    // speak of the mic and 2 of the camera.
    alert.userInfo = {{"processID", 4242},   {"processPath", "/usr/bin/" + name},
                      {"processName", name}, {"device", device},
                      {"alertType", 1},      {"activationType", 4}};
    return alert;
}

class RememberWindow : public ::testing::Test {
  protected:
    std::unique_ptr<RememberWindowController> open(const std::string& name = "zoom",
                                                   std::int64_t device = 2) {
        auto c = std::make_unique<RememberWindowController>(
            [this]() -> std::shared_ptr<sentrel::ServiceConnection> {
                // Counts the connections asked for, so a test can show that a popup closed without
                // consent did not ask for one.
                ++connections;
                last = std::make_shared<FakeConnection>(service);
                return last;
            },
            kResources);
        c->center();
        c->showWindow();
        sentrel::RememberWindowMonitor monitor;
        monitor.loadWhitelist = [this] { ++reloads; };
        monitor.lock = &lock;
        monitor.unregister = [this](RememberWindowController* w) {
            // Is the lock held? Another thread cannot take it then.
            bool free = false;
            // Trying a mutex that the same thread already holds is not allowed for an ordinary
            // mutex, so a short-lived thread tries it. If the lock is held, try_lock fails, free
            // stays false and the pair records true.
            std::thread([&] {
                if (lock.try_lock()) {
                    free = true;
                    lock.unlock();
                }
            }).join();
            unregistered.push_back({w, !free});
        };
        c->configure(allowedAlert(name, device), monitor);
        return c;
    }

    QPushButton* buttonWithTag(RememberWindowController& c, int tag) {
        for (auto* b : c.window()->findChildren<QPushButton*>()) {
            // Buttons are told apart by a dynamic property from the interface file. A button
            // without it yields an invalid value, which toInt turns into 0, so it cannot match 100
            // or 101.
            if (b->property("tag").toInt() == tag) return b;
        }
        return nullptr;
    }

    // Declared before last, so it is destroyed after it and the connection's reference stays valid
    // to the end.
    FakeService service;
    std::shared_ptr<FakeConnection> last;
    int connections = 0;
    int reloads = 0;
    sentrel::Mutex lock;
    // Each entry holds the controller that was unregistered and whether the lock was held at that
    // moment.
    std::vector<std::pair<RememberWindowController*, bool>> unregistered;
};

}  // namespace

TEST_F(RememberWindow, AsksAboutTheProcessAndDeviceInPlainText) {
    // The literal with \xff is split in two because "c" and "a" are hex digits too: written in one
    // piece, the escape would swallow them and no longer fit a char.
    struct Case {
        std::string name;
        std::int64_t device;
        QString text;
    } cases[] = {
        {"zoom", 2, "always allow zoom to use the camera?"},
        {"arecord", 1, "always allow arecord to use the mic?"},
        {"<img src=x>", 2, "always allow <img src=x> to use the camera?"},
        // Shown through the display form: the window never shows the name reversed or lost.
        {"cam\u202egpj.exe", 2, "always allow cam\\u202egpj.exe to use the camera?"},
        {"bad\xff"
         "cam",
         2, QString::fromUtf8("always allow bad\ufffdcam to use the camera?")},
    };
    for (const auto& c : cases) {
        auto w = open(c.name, c.device);
        ASSERT_TRUE(w->windowText) << "RememberPopup.ui not loaded from " << kResources;
        EXPECT_EQ(w->windowText->text(), c.text);
        EXPECT_EQ(w->windowText->textFormat(), Qt::PlainText);
        // The stored path keeps the raw bytes even where the text shows an escape or a replacement
        // character, since the rule must name the real file.
        EXPECT_EQ(w->processPath, "/usr/bin/" + c.name);
        EXPECT_EQ(w->device, c.device);
    }
}

TEST_F(RememberWindow, Tag100AsksTheServiceAndReloadsOnSuccess) {
    ErrorLog log;
    auto w = open("zoom", 2);
    QPushButton* yes = buttonWithTag(*w, 100);
    ASSERT_TRUE(yes);
    yes->click();
    // The popup closes on the click and does not wait for the service's answer.
    EXPECT_FALSE(w->window()->isVisible());
    ASSERT_EQ(service.requests.size(), 1u);
    EXPECT_EQ(service.requests[0].path, "/usr/bin/zoom");
    EXPECT_EQ(service.requests[0].device, 2);
    EXPECT_EQ(reloads, 0);  // not before the reply

    std::weak_ptr<FakeConnection> connection = last;
    // Drops the test's own reference. From here on, whatever the pending reply captured must keep
    // the connection alive, or the answer would have no connection to come back on.
    last.reset();
    ASSERT_FALSE(connection.expired()) << "the reply must hold its connection";
    service.replies[0](true);
    EXPECT_EQ(reloads, 1);
    // The answered function is still stored in service.replies, so the connection it holds can be
    // reached through the weak pointer.
    EXPECT_EQ(connection.lock()->invalidated, 1);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(RememberWindow, OnlyARefusalIsLogged) {
    ErrorLog log;
    auto w = open("zoom", 1);
    buttonWithTag(*w, 100)->click();
    service.replies[0](false);
    EXPECT_EQ(reloads, 0);
    EXPECT_EQ(last->invalidated, 1);
    last->failure();  // our own invalidate must not log a second line

    // The service never answers: nothing is logged, and a reply after the failure neither.
    auto w2 = open("cheese", 2);
    buttonWithTag(*w2, 100)->click();
    last->failure();
    // Index 1, because the cheese popup made the second request. A refusal here would normally be
    // logged; the failure before it has already settled the request.
    service.replies[1](false);
    EXPECT_EQ(reloads, 0);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"failed to whitelist: /usr/bin/zoom"}));
}

TEST_F(RememberWindow, OtherTagsAndOtherWaysOfClosingOnlyCloseAndUnregister) {
    auto byNo = open();
    QPushButton* no = buttonWithTag(*byNo, 101);
    ASSERT_TRUE(no);
    no->click();
    auto byWindow = open();
    byWindow->window()->close();  // the title bar's close button
    EXPECT_FALSE(byNo->window()->isVisible());
    EXPECT_FALSE(byWindow->window()->isVisible());
    // The factory was not even called: declining needs no connection to the service.
    EXPECT_EQ(connections, 0);
    EXPECT_TRUE(service.requests.empty());

    // Unregistering happens later from the event loop and not inside the click, so the test has to
    // let events run before it looks.
    ASSERT_TRUE(QTest::qWaitFor([&] { return unregistered.size() == 2; }, 2000));
    EXPECT_EQ(unregistered[0].first, byNo.get());
    EXPECT_EQ(unregistered[1].first, byWindow.get());
    EXPECT_TRUE(unregistered[0].second && unregistered[1].second) << "unregistered without lock";
    // A little extra time in which a second unregistration of the same popup would show up.
    QTest::qWait(50);
    EXPECT_EQ(unregistered.size(), 2u);  // once each
}

TEST_F(RememberWindow, MonitorMayReleaseTheControllerWhenItUnregisters) {
    std::vector<std::unique_ptr<RememberWindowController>> popups;
    popups.push_back(open());
    auto* w = popups.back().get();
    // Replaces the fixture's callback with one that destroys the controller in the middle of the
    // controller's own call, so that call must not touch its members afterwards.
    w->avMonitor.unregister = [&](RememberWindowController* c) {
        std::erase_if(popups, [c](const auto& p) { return p.get() == c; });
    };
    buttonWithTag(*w, 100)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return popups.empty(); }, 2000));
    QTest::qWait(50);          // the window is deleted later, outside its own events
    // The controller is gone and w dangles by now, so the stored reply has to work with what it
    // captured itself, including the reload callback.
    service.replies[0](true);  // a reply after the window is gone still reloads
    EXPECT_EQ(reloads, 1);
}
