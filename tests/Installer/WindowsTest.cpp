// The installer's windows, loaded from the real interface files, under an offscreen Qt.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFontInfo>
#include <QTextEdit>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "Installer/AppDelegate.h"
#include "Installer/FontCoverage.h"
#include "Platform/Task.h"
#include "tests/Installer/WindowTestSupport.h"

using namespace sentrel::installer;
using sentrel::ErrorWindowRecord;
using sentrel::test::RecordedServices;
using sentrel::test::spinUntil;

namespace {

// For texts with characters outside ASCII, such as the pictographs, whose bytes must be read as
// UTF-8.
QString q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// The application is made before each test body, as widgets need it. The recorder belongs to the
// fixture, so it outlives the controllers that a test body creates with its services.
class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override { sentrel::test::windowTestApplication(); }
    RecordedServices recorded_;
};

class ConfigureWindowTest : public WindowTest {
  protected:
    std::unique_ptr<ConfigureWindowController> open(bool installed, bool pictographs = true) {
        auto controller =
            std::make_unique<ConfigureWindowController>(recorded_.services(pictographs));
        EXPECT_TRUE(controller->loaded());
        // The window is shown before it is configured; isVisible() on a child and keyboard focus
        // mean something only in a window that is on screen.
        controller->display();
        controller->configure(installed);
        return controller;
    }
    // Clicks the job button and waits for the outcome.
    void runJob(ConfigureWindowController& c, QPushButton* button, bool result) {
        // Set before the click because the job returns this value when it ends.
        recorded_.jobResult = result;
        button->click();
        ASSERT_TRUE(spinUntil([&] { return !c.jobRunning(); }));
    }
};

TEST_F(ConfigureWindowTest, ReadyState) {
    struct Case {
        bool installed;
        bool pictographs;  // the system can draw them
        const char* subtitle;
    };
    // The four cases cross both flags. They show that the subtitle follows only what the system
    // can draw, and the uninstall button only whether the product is installed.
    for (Case c : {Case{true, true, kEmojiSubtitle}, Case{false, true, kEmojiSubtitle},
                   Case{false, false, kPlainSubtitle}, Case{true, false, kPlainSubtitle}}) {
        SCOPED_TRACE(c.subtitle);
        auto w = open(c.installed, c.pictographs);
        EXPECT_EQ(w->window()->windowTitle(), "version 1.1.0");
        EXPECT_EQ(w->statusMsg->text(), q(c.subtitle));
        EXPECT_EQ(w->installButton->text(), "Install");
        EXPECT_TRUE(w->installButton->isEnabled());
        EXPECT_EQ(w->uninstallButton->isEnabled(), c.installed);
        EXPECT_TRUE(w->closeEnabled());
        EXPECT_FALSE(w->activityIndicator->isVisible());
        EXPECT_FALSE(w->moreInfoButton->isVisible());
        EXPECT_FALSE(w->supportView->isVisible());
        // Focus arrives through the event loop once the window is active, so it is waited for
        // instead of checked at once.
        EXPECT_TRUE(spinUntil([&] { return w->installButton->hasFocus(); }));
    }
}

TEST_F(ConfigureWindowTest, PictographsAreDrawableExactlyWhenAFontHoldsThem) {
    const QFont font = QApplication::font();
    EXPECT_TRUE(canDrawEveryCharacter("monitor audio & video access", font));
    // A private-use character no font holds.
    EXPECT_FALSE(canDrawEveryCharacter(QString::fromUcs4(U"a\U000F0000b"), font));
    // The installer's pictographs: drawable exactly when fontconfig knows a font for each.
    if (!std::filesystem::exists("/usr/bin/fc-list")) GTEST_SKIP() << "no fc-list to compare with";
    // Either answer is right here, as it depends on the machine's fonts; what counts is that
    // canDrawEveryCharacter agrees with fontconfig.
    for (char32_t pictograph : {U'\U0001F3A4', U'\U0001F4F8'}) {
        platform::SpawnOptions capture;
        capture.captureOutput = true;
        // fc-list takes the code point in hexadecimal: U+1F3A4 becomes ":charset=1f3a4".
        const std::string charset = ":charset=" + QString::number(pictograph, 16).toStdString();
        auto listed = platform::spawnProgram("/usr/bin/fc-list", {charset}, capture);
        ASSERT_TRUE(listed.launched);
        // fc-list prints a line for each matching font, so empty output means that no font holds
        // the character.
        EXPECT_EQ(canDrawEveryCharacter(QString::fromUcs4(&pictograph, 1), font),
                  !listed.output.empty())
            << std::hex << static_cast<unsigned>(pictograph);
    }
}

TEST_F(ConfigureWindowTest, ClickedAndWorkingStatesKeepTheWindowOpen) {
    auto w = open(true);
    // Held before the click, so the job cannot end while the clicked and working states are being
    // checked.
    recorded_.holdJob = true;
    w->installButton->click();
    // Clicked: the status line is cleared and the close box is off at once.
    EXPECT_EQ(w->statusMsg->text(), "");
    // Checked without turning the event loop, which shows that the click handler itself does this
    // and does not leave it to a later block.
    EXPECT_FALSE(w->closeEnabled());

    ASSERT_TRUE(spinUntil([&] { return w->activityIndicator->isVisible(); }));
    EXPECT_EQ(w->statusMsg->text(), "\t  Installing...");
    EXPECT_TRUE(w->statusMsg->alignment() & Qt::AlignLeft);
    EXPECT_FALSE(w->installButton->isEnabled());
    EXPECT_FALSE(w->uninstallButton->isEnabled());
    // Asks for a close as the user would. While the job runs the window must refuse it, and must
    // not quit the installer either.
    w->window()->close();
    EXPECT_TRUE(w->window()->isVisible());
    EXPECT_EQ(recorded_.quits, 0);

    // The job waits until this call; without it jobRunning() would stay true and the next wait
    // would time out.
    recorded_.release();
    ASSERT_TRUE(spinUntil([&] { return !w->jobRunning(); }));
    // One job ran, with action 1, the code for an install; the braces make a list holding the
    // value 1, not a list of that length.
    EXPECT_EQ(recorded_.jobs, std::vector<unsigned long>{1});
}

// Each outcome gets a new window but shares the fixture's recorder, so the job list grows from
// case to case and only its last entry belongs to the current one.
TEST_F(ConfigureWindowTest, Outcomes) {
    struct Case {
        bool uninstall;
        bool success;
        const char* text;
        QColor colour;
    };
    for (const Case& c :
         {Case{false, true, "Sentrel installed!\nconfig via \u2614\ufe0f in status bar", Qt::black},
          Case{false, false, "error: install failed", Qt::red},
          Case{true, true, "Sentrel uninstalled!", Qt::black},
          Case{true, false, "error: uninstall failed", Qt::red}}) {
        SCOPED_TRACE(c.text);
        auto w = open(true);
        // The button that was clicked becomes the way onward, while the other one stays disabled
        // whatever the outcome.
        QPushButton* job = c.uninstall ? w->uninstallButton : w->installButton;
        QPushButton* other = c.uninstall ? w->installButton : w->uninstallButton;
        runJob(*w, job, c.success);
        EXPECT_EQ(w->statusMsg->text(), q(c.text));
        EXPECT_EQ(w->statusMsg->palette().color(QPalette::WindowText), c.colour);
        EXPECT_TRUE(w->statusMsg->alignment() & Qt::AlignHCenter);
        // QFontInfo describes the font the system really matched, so this fails if a fixed-pitch
        // font was asked for but a proportional one was used. The size below is the one requested.
        QFontInfo font(w->statusMsg->font());
        EXPECT_TRUE(font.fixedPitch()) << font.family().toStdString();
        EXPECT_TRUE(font.bold());
        EXPECT_EQ(w->statusMsg->font().pointSize(), 13);
        // The title depends on the action and not on its success: a failed install still offers
        // the next step, and a failed uninstall still offers to close.
        EXPECT_EQ(job->text(), q(c.uninstall ? kCloseTitle : kNextTitle));
        EXPECT_TRUE(job->isEnabled());
        EXPECT_FALSE(other->isEnabled());
        EXPECT_TRUE(w->closeEnabled());
        EXPECT_FALSE(w->activityIndicator->isVisible());
        EXPECT_EQ(w->moreInfoButton->isVisible(), !c.success);
        // Action 0 is an uninstall and 1 an install, recorded for failed jobs too.
        EXPECT_EQ(recorded_.jobs.back(), c.uninstall ? 0u : 1u);
    }
}

TEST_F(ConfigureWindowTest, MoreInfoOpensTheProductPageAtErrors) {
    auto w = open(false);
    // The button is visible only after a failure, so the job is made to fail first.
    runJob(*w, w->installButton, false);
    w->moreInfoButton->click();
    EXPECT_EQ(recorded_.urls(),
              std::vector<std::string>{std::string(sentrel::test::kProductPage) + "#errors"});
}

TEST_F(ConfigureWindowTest, NextLeadsToTheSupportView) {
    for (const char* answer : {kYesTitle, kNoTitle}) {
        SCOPED_TRACE(answer);
        // A recorder for each answer, so that the quit count and the opened addresses start empty;
        // with the fixture's, the second pass would also see the first one's.
        RecordedServices recorded;
        ConfigureWindowController w(recorded.services());
        w.display();
        w.configure(false);
        recorded.jobResult = true;
        w.installButton->click();
        ASSERT_TRUE(spinUntil([&] { return !w.jobRunning(); }));

        w.installButton->click();  // "Next »"
        EXPECT_TRUE(w.supportView->isVisible());
        EXPECT_EQ(w.window()->windowTitle(), " ") << "a title that renders empty";
        // The view covers the window from its top left corner and stops 5 pixels above the bottom:
        // in a window 200 high it would be 195 high.
        EXPECT_EQ(w.supportView->geometry(),
                  QRect(0, 0, w.window()->width(), w.window()->height() - 5));
        EXPECT_TRUE(spinUntil([&] { return w.supportButton->hasFocus(); }));

        (QString::fromUtf8(answer) == "Yes!" ? w.supportButton : w.noButton)->click();
        // Both answers end the installer, but only "Yes!" opens the support page first.
        EXPECT_EQ(recorded.quits, 1);
        EXPECT_EQ(recorded.urls(), QString::fromUtf8(answer) == "Yes!"
                                       ? std::vector<std::string>{sentrel::test::kSupportPage}
                                       : std::vector<std::string>{});
    }
}

// The first click runs the job and the second, on the same button, closes the window; that close
// must quit exactly once.
TEST_F(ConfigureWindowTest, CloseAfterAnUninstallQuits) {
    auto w = open(true);
    runJob(*w, w->uninstallButton, true);
    w->uninstallButton->click();  // "Close"
    EXPECT_FALSE(w->window()->isVisible());
    EXPECT_EQ(recorded_.quits, 1);
}

class ErrorWindowTest : public WindowTest {};

TEST_F(ErrorWindowTest, RecordCases) {
    struct Case {
        std::optional<std::string> url;
        std::optional<bool> shouldExit;
        const char* closeTitle;
        const char* infoTitle;
        std::string opens;
        int quitsOnClose;
    };
    const std::string help = sentrel::test::kHelpPage;
    // The last case leaves both optional fields out: a missing exit flag behaves like false,
    // giving "Close" and no quit, and a missing address falls back to the help page from the
    // services.
    for (const Case& c : {Case{help, true, "Exit", "Help Fix", help, 1},
                          Case{std::string("https://other.test/page"), false, "Close", "Info",
                               "https://other.test/page", 0},
                          Case{std::nullopt, std::nullopt, "Close", "Info", help, 0}}) {
        SCOPED_TRACE(c.url.value_or("(no url)"));
        RecordedServices recorded;
        ErrorWindowController w(recorded.services());
        ASSERT_TRUE(w.loaded());
        w.display();
        w.configure(ErrorWindowRecord{"ERROR: unrecoverable fault", "si_signo: 11 / rip: 0x1",
                                      c.url, c.shouldExit});
        EXPECT_EQ(w.errMsg->text(), "ERROR: unrecoverable fault");
        EXPECT_EQ(w.errSubMsg->text(), "si_signo: 11 / rip: 0x1");
        EXPECT_EQ(w.closeButton->text(), c.closeTitle);
        EXPECT_EQ(w.infoButton->text(), c.infoTitle);
        EXPECT_TRUE(spinUntil([&] { return w.closeButton->hasFocus(); }));

        // Clicked before the close button, because the test also has to see that asking for help
        // neither hides the window nor quits.
        w.infoButton->click();
        EXPECT_EQ(recorded.urls(), std::vector<std::string>{c.opens});
        EXPECT_TRUE(w.window()->isVisible()) << "help leaves the window open";
        w.closeButton->click();
        EXPECT_FALSE(w.window()->isVisible());
        EXPECT_EQ(recorded.quits, c.quitsOnClose);
    }
}

TEST_F(ErrorWindowTest, DelegateOpensTheHelpPageOnTheMainThreadAndShowsTheWindowElsewhere) {
    AppDelegate delegate(recorded_.services());
    const ErrorWindowRecord crash{"ERROR: unrecoverable fault", "SIGSEGV",
                                  std::string(sentrel::test::kHelpPage), true};

    // The test body runs on the thread marked as main. With an address to open, the delegate opens
    // it and terminates there, without making a window.
    delegate.displayErrorWindow(crash);
    EXPECT_EQ(recorded_.urls(), std::vector<std::string>{sentrel::test::kHelpPage});
    EXPECT_EQ(recorded_.terminations, 1);
    EXPECT_EQ(delegate.errorWindowController(), nullptr);

    std::atomic<bool> returned{false};
    // The same record from another thread takes the other path: a window, with no further page
    // opened by itself and no termination.
    std::thread worker([&] {
        delegate.displayErrorWindow(crash);
        returned = true;
    });
    // The main queue runs on this thread's event loop, so it has to keep turning until the
    // worker's call returns. Joining at once would stop the loop that the window's work depends
    // on.
    ASSERT_TRUE(spinUntil([&] { return returned.load(); }));
    worker.join();
    ASSERT_NE(delegate.errorWindowController(), nullptr);
    EXPECT_TRUE(delegate.errorWindowController()->window()->isVisible());
    EXPECT_EQ(delegate.errorWindowController()->closeButton->text(), "Exit");
    // Still 1, from the first call: the worker's call added none.
    EXPECT_EQ(recorded_.terminations, 1);

    // Without an address the window shows on the main thread too, replacing the last one.
    auto* previous = delegate.errorWindowController();
    delegate.displayErrorWindow(ErrorWindowRecord{"ERROR: x", "y", std::nullopt, std::nullopt});
    ASSERT_NE(delegate.errorWindowController(), previous);
    EXPECT_TRUE(delegate.errorWindowController()->window()->isVisible());
}

TEST_F(ErrorWindowTest, AnExceptionOnABackgroundThreadShowsTheErrorWindowAndParksTheThread) {
    auto services = recorded_.services();
    services.errorHelpURL = sentrel::errorHelpURL();
    AppDelegate delegate(services);
    delegate.applicationDidFinishLaunching();  // the crash handlers first, then the window
    ASSERT_NE(delegate.configureWindowController(), nullptr);

    std::atomic<bool> ranOn{false};
    // Detached because the thread is expected to stay parked for good, so a join would never
    // return.
    std::thread([&ranOn] {
        try {
            throw std::runtime_error("boom");
        } catch (...) {
            // Called inside the catch block, where the exception is still the current one, so the
            // handler can find out its type.
            std::terminate();  // what an uncaught exception comes to
        }
        ranOn = true;
    }).detach();
    // The window is made on this thread, so the loop must turn for it to appear.
    ASSERT_TRUE(spinUntil([&] { return delegate.errorWindowController() != nullptr; }));
    ErrorWindowController* w = delegate.errorWindowController();
    EXPECT_TRUE(w->window()->isVisible());
    EXPECT_EQ(w->errMsg->text(), "ERROR: unrecoverable fault");
    // The type of the exception is shown, not its text "boom".
    EXPECT_EQ(w->errSubMsg->text(), "std::runtime_error");
    EXPECT_EQ(w->closeButton->text(), "Exit");
    EXPECT_EQ(w->infoButton->text(), "Help Fix");
    // A fault record asks for an exit, so closing its window quits the installer, unlike closing
    // the about window.
    w->closeButton->click();
    EXPECT_EQ(recorded_.quits, 1);
    EXPECT_FALSE(ranOn) << "the faulting thread never runs on";
}

class AboutWindowTest : public WindowTest {};

TEST_F(AboutWindowTest, VersionSupportersAndTaggedLinks) {
    AboutWindowController about(recorded_.services());
    ASSERT_TRUE(about.loaded());
    // Checked without showing the window: the constructor alone must have filled in the version
    // and the supporters.
    EXPECT_EQ(about.versionLabel->text(), "Version: 1.1.0");
    QFile patrons(QString::fromUtf8(SENTREL_INSTALLER_RESOURCES "/patrons.txt"));
    ASSERT_TRUE(patrons.open(QIODevice::ReadOnly));
    // Compared with the whole file, so a change to the supporters' list needs no change here.
    EXPECT_EQ(about.patrons->toPlainText(), QString::fromUtf8(patrons.readAll()));

    // Looked up by object name, so renaming these buttons in the interface file breaks the test.
    QPushButton* support = about.window()->findChild<QPushButton*>("supportLink");
    QPushButton* product = about.window()->findChild<QPushButton*>("productLink");
    ASSERT_TRUE(support && product);
    EXPECT_EQ(support->property("tag").toInt(), kSupportTag);
    support->click();
    product->click();
    QPushButton untagged;
    // The handler picks the address by this property. 102 belongs to neither link, so the call
    // must open nothing and the list below holds just the two real clicks.
    untagged.setProperty("tag", 102);
    about.buttonHandler(&untagged);
    EXPECT_EQ(recorded_.urls(),
              (std::vector<std::string>{sentrel::test::kSupportPage, sentrel::test::kProductPage}));
}

TEST_F(AboutWindowTest, MadeOnceAndShownAgain) {
    AppDelegate delegate(recorded_.services());
    delegate.about();
    AboutWindowController* first = delegate.aboutWindowController();
    ASSERT_NE(first, nullptr);
    // Closing only hides the window; the delegate keeps the controller, so the second call must
    // show the same object again.
    first->window()->close();
    delegate.about();
    EXPECT_EQ(delegate.aboutWindowController(), first);
    EXPECT_TRUE(first->window()->isVisible());
    EXPECT_EQ(recorded_.quits, 0) << "closing the about window never ends the installer";
}

}  // namespace
