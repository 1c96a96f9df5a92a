// Alerts end to end on a real notification server: the presenter on the desktop centre, a
// private dbus-daemon with python3-dbusmock's notification_daemon template (which emits the
// user's answers as signals), and the real always-allow window on Qt's offscreen platform.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLabel>
#include <QMetaObject>
#include <QProcess>
#include <QTest>
#include <filesystem>

#include "LoginItem/AVMonitor.h"
#include "LoginItem/AlertPresenter.h"
#include "LoginItem/RememberWindowController.h"
#include "LoginItem/RememberWindowOpener.h"
#include "Platform/Dispatch.h"
#include "Platform/linux/qt/DesktopNotificationCenter.h"
#include "tests/support/MediaDouble.h"
#include "tests/support/MonitorRecorders.h"
#include "tests/support/ServiceDouble.h"
#include "tests/support/TempDir.h"
#include "tests/support/qt/NotificationServer.h"

namespace sentrel::test {
namespace {

using Center = platform::notifications::DesktopNotificationCenter;
using platform::media::MediaType;
constexpr pid_t kZoom = 501;

// One application for the whole run, gone before exit (Qt must not outlive its globals); the
// main queue runs on its event loop.
class QtApplication : public ::testing::Environment {
  public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = new QApplication(argc_, argv_);
        platform::dispatch::markMainThread();
        platform::dispatch::setMainQueueDriver([](platform::dispatch::Block block) {
            QMetaObject::invokeMethod(qApp, std::move(block), Qt::QueuedConnection);
        });
    }
    void TearDown() override {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete app_;
    }

  private:
    int argc_ = 1;
    char name_[8] = "alerts";
    char* argv_[2] = {name_, nullptr};
    QApplication* app_ = nullptr;
};
[[maybe_unused]] auto* const kApplication = ::testing::AddGlobalTestEnvironment(new QtApplication);

class DesktopAlerts : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(notifications.start()) << notifications.error();

        camera = media->addDevice(MediaType::Video, "FaceTime HD Camera", "Apple Inc.", 0x10000);
        AVMonitor::Settings settings;
        settings.homeFolder = home.path();
        settings.processPath = [](pid_t) { return std::optional<std::string>("/opt/zoom/zoom"); };
        settings.processName = [](pid_t) { return std::string("zoom"); };
        monitor = AVMonitor::create(media, service->factory(), settings);
        monitor->findAppleCamera();
        center = std::make_shared<Center>(notifications.bus());
        presenter = AlertPresenter::attach(
            monitor, center, service->factory(),
            makeRememberWindowFactory(service->factory(), SENTREL_HELPER_RESOURCES));
    }

    void TearDown() override {
        presenter.reset();
        monitor.reset();
        center.reset();
    }

    // A camera activation by zoom, shown by the server.
    void raiseAlert() {
        auto e = std::make_shared<ActivationEvent>();
        e->timeStamp = std::chrono::system_clock::now();
        e->device = camera;
        e->status = 1;
        e->processID = kZoom;
        monitor->generateNotification(e);
        ASSERT_TRUE(QTest::qWaitFor([&] { return notifyCalls() == 1; }, 5000));
        QTest::qWait(100);  // the id reply reaches the centre
    }

    // Arguments of the server's first Notify call; the number of calls.
    QVariantList notifyArgs;
    int notifyCalls() {
        auto calls = notifications.methodCalls("Notify");
        if (!calls.empty()) notifyArgs = calls.front();
        return static_cast<int>(calls.size());
    }

    // A signal from the server, as it sends one when the user acts.
    void emitFromServer(const QString& name, const QString& signature, const QVariantList& args) {
        ASSERT_TRUE(notifications.emitSignal(name, signature, args)) << notifications.error();
    }

    std::size_t openWindows() { return monitor->rememberWindows().size(); }

    bool serviceGot(const std::string& call) {
        auto calls = service->calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    LogCapture logs;
    TempDir home;
    NotificationServer notifications;
    std::shared_ptr<MediaDouble> media = std::make_shared<MediaDouble>();
    std::shared_ptr<FakeCaptureDevice> camera;
    std::shared_ptr<ServiceDouble> service = ServiceDouble::create();
    std::shared_ptr<AVMonitor> monitor;
    std::shared_ptr<Center> center;
    std::shared_ptr<AlertPresenter> presenter;
};

TEST_F(DesktopAlerts, BlockOverTheBusKillsAndTheLaterCloseIsIgnored) {
    raiseAlert();
    ASSERT_GE(notifyArgs.size(), 6);
    EXPECT_EQ(notifyArgs[3].toString(), "Video Device became active");
    EXPECT_EQ(notifyArgs[4].toString(), "FaceTime HD Camera\nprocess: zoom (501)");
    QStringList actions = notifyArgs[5].toStringList();
    if (notifyArgs[5].canConvert<QDBusArgument>()) notifyArgs[5].value<QDBusArgument>() >> actions;
    EXPECT_TRUE(actions.contains("block") && actions.contains("allow"))
        << actions.join(",").toStdString();

    emitFromServer("ActionInvoked", "us", {1u, QString("action")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return serviceGot("killProcess 501"); }, 5000));
    emitFromServer("NotificationClosed", "uu", {1u, 2u});
    QTest::qWait(700);  // past the watcher's call
    EXPECT_EQ(openWindows(), 0u);
}

TEST_F(DesktopAlerts, ClosedOverTheBusOpensTheAlwaysAllowWindowUntilItIsClosed) {
    raiseAlert();
    emitFromServer("NotificationClosed", "uu", {1u, 2u});
    ASSERT_TRUE(QTest::qWaitFor([&] { return openWindows() == 1; }, 5000));

    std::shared_ptr<RememberWindowController> window = monitor->rememberWindows().front();
    ASSERT_TRUE(window->window());
    EXPECT_TRUE(window->window()->isVisible());
    ASSERT_TRUE(window->windowText);
    EXPECT_EQ(window->windowText->text(), "always allow zoom to use the camera?");

    // Closed by the window manager, not a button: nothing sent, and the monitor lets it go.
    window->window()->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return openWindows() == 0; }, 5000));
    EXPECT_FALSE(serviceGot("whitelistProcess /opt/zoom/zoom 2"));
    EXPECT_FALSE(serviceGot("killProcess 501"));
}

}  // namespace
}  // namespace sentrel::test
