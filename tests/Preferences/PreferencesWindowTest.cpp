// The product's preferences window against a real file.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <thread>

#include "Preferences/PreferencesWindow.h"
#include "tests/support/TempDir.h"

namespace plist = platform::plist;
using sentrel::Preferences;
using sentrel::PreferencesWindow;

namespace {

// Each test gets its own temporary folder, while the one QApplication is shared by the whole
// suite, since Qt allows a single instance per process.
class PreferencesWindowTest : public ::testing::Test {
  protected:
    // The platform variable must be set before QApplication is constructed, which is when Qt reads
    // it; offscreen lets the tests run without a display. The statics matter too: QApplication
    // keeps references to argc and argv, so both must live as long as it does.
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "preferences_window_tests";
        static char* argv[] = {name, nullptr};
        static QApplication app(argc, argv);
    }
    sentrel::test::TempDir dir_;
};

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Entries keep the order given, which the tests rely on when they address rows by index. The
// device is widened to a 64-bit integer, the integer type used for property list values here.
std::string allowListXml(const std::vector<std::pair<std::string, int>>& entries) {
    plist::Array array;
    for (const auto& [path, device] : entries)
        array.push_back(plist::Value(
            plist::Dictionary{{"processPath", path}, {"device", std::int64_t(device)}}));
    return plist::toXml(plist::Value(array));
}

// An agent bundle a login item can name, and a stand-in for the agent's removal mode: it
// replaces the allow-list with the file given to it and ends with the status given to it,
// the way the real agent ends when another agent runs.
struct FixtureProduct {
    // Writes the bundle and the script to disk, so root must already exist as a folder or be
    // creatable by writeFile. Nothing is written for the allow-list or the replacement: a test
    // adds those when it needs them.
    explicit FixtureProduct(const fs::path& root) : root(root) {
        // CFBundleExecutable says "agent", which has to match the last part of the agent path
        // below, or the login item would name another program than the script.
        sentrel::test::writeFile(agentBundle / "Contents/Info.plist",
                                 "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                 "<key>CFBundleExecutable</key><string>agent</string>"
                                 "<key>CFBundleIdentifier</key><string>com.kestrova.Sentrel"
                                 ".Helper</string></dict></plist>");
        // The script logs its first two arguments, copies the replacement over the allow-list only
        // if there is one, and reads its exit status last. Because the status file is read at run
        // time, a test can change it after construction. A missing replacement just makes the -f
        // test false and the script carries on to exit.
        sentrel::test::writeFile(
            agent, "#!/bin/sh\necho \"$1 $2\" >> \"" + calls.string() + "\"\n[ -f \"" +
                       replacement.string() + "\" ] && cat \"" + replacement.string() + "\" > \"" +
                       allowList.string() + "\"\nexit $(cat \"" + status.string() + "\")\n");
        ::chmod(agent.c_str(), 0755);
        // Success is the default; a test that wants a failure overwrites this file.
        sentrel::test::writeFile(status, "0");
    }
    PreferencesWindow::Services services() const {
        PreferencesWindow::Services s;
        s.agentBundle = agentBundle;
        s.loginItemsFolder = root / "autostart";
        s.allowList = allowList;
        s.user = 65534;  // the file is not that user's, so it counts
        s.agentExecutable = agent;
        // Shorter than the 5 s that waitFor allows, so a script that hangs should run into the
        // window's deadline before the test gives up waiting.
        s.removalDeadline = 3s;
        return s;
    }
    // Must stay the first member: the initialisers below run in declaration order and build their
    // paths from it.
    fs::path root;
    fs::path agentBundle = root / "Sentrel.app/Contents/Library/LoginItems/Sentrel Helper.app";
    fs::path agent = agentBundle / "Contents/MacOS/agent";
    fs::path allowList = root / "whitelist.plist";
    fs::path replacement = root / "replacement.plist";
    fs::path status = root / "status";
    fs::path calls = root / "calls";
};

// Runs the event loop while waiting, because a removal finishes through Qt events and a plain
// sleep would block them. The condition is tested before the first wait, so one that already holds
// returns at once; false means the limit passed.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// An entry counts as enabled unless its text holds one of the two switches that turn autostart
// off, so deleting an entry and disabling it look the same to the tests. The error code overload
// makes a missing folder give an empty list instead of an exception.
std::vector<fs::path> enabledAutostartEntries(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string text = sentrel::test::readFile(entry.path());
        if (text.find("X-GNOME-Autostart-enabled=false") == std::string::npos &&
            text.find("Hidden=true") == std::string::npos)
            out.push_back(entry.path());
    }
    return out;
}

const char* const kKeys[] = {"logActivity", "startAtLogin", "runHeadless", "check4Updates",
                             "disableInactive"};

}  // namespace

TEST_F(PreferencesWindowTest, ShowsTheFileAndWritesEachChangeKeepingTheRest) {
    Preferences file(dir_ / "Library/Preferences/com.kestrova.Sentrel.plist");
    ASSERT_TRUE(file.writeDefaults());
    // A key the window has no box for, which must survive the window's own writes.
    ASSERT_TRUE(file.setBoolValue("somethingElse", true));

    PreferencesWindow window(file);
    for (const char* key : kKeys) {
        ASSERT_NE(window.checkBox(key), nullptr) << key;
        EXPECT_EQ(window.checkBox(key)->isChecked(), Preferences::boolValue(file.read(), key))
            << key;
    }

    // The checks below expect true and then false, so these clicks turn one default on and another
    // off, covering both directions.
    window.checkBox("disableInactive")->click();
    window.checkBox("logActivity")->click();
    auto prefs = file.read();
    EXPECT_TRUE(Preferences::boolValue(prefs, "disableInactive"));
    EXPECT_FALSE(Preferences::boolValue(prefs, "logActivity"));
    EXPECT_TRUE(Preferences::boolValue(prefs, "somethingElse"));
    // Six is the five keys in kKeys plus somethingElse: the two clicks neither dropped nor added
    // an entry.
    EXPECT_EQ(prefs.size(), 6u);
    EXPECT_TRUE(window.statusText().isEmpty());

    // A change made elsewhere shows after a reload, without writing anything back.
    ASSERT_TRUE(file.setBoolValue("runHeadless", true));
    window.reload();
    EXPECT_TRUE(window.checkBox("runHeadless")->isChecked());
}

TEST_F(PreferencesWindowTest, NoFileShowsEverythingOffAndAFailedWriteIsShown) {
    // A file where a folder should be: nothing can be written below it.
    sentrel::test::writeFile(dir_ / "Library", "not a folder");
    // Using a plain file as the parent also makes the write fail for root, whom permission bits
    // would not stop.
    Preferences file(dir_ / "Library/Preferences/com.kestrova.Sentrel.plist");
    PreferencesWindow window(file);
    // A preferences file that does not exist is a normal state here: the window opens and each box
    // reads as off.
    for (const char* key : kKeys) EXPECT_FALSE(window.checkBox(key)->isChecked()) << key;

    window.checkBox("check4Updates")->click();
    EXPECT_TRUE(window.statusText().contains("Could not save the preferences"));
    EXPECT_TRUE(window.statusText().contains(QString::fromStdString(file.path().string())));
}

TEST_F(PreferencesWindowTest, StartAtLoginRemovesAndRestoresTheAgentsLoginItem) {
    FixtureProduct product(dir_.path());
    Preferences file(dir_ / "prefs.plist");
    PreferencesWindow window(file, product.services());
    // No login item yet: the box says so, whatever the file says.
    EXPECT_FALSE(window.checkBox("startAtLogin")->isChecked());

    window.checkBox("startAtLogin")->click();
    // One click has two effects that must agree: an enabled autostart entry naming the agent's
    // executable, and the preference in the file.
    auto entries = enabledAutostartEntries(dir_ / "autostart");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(sentrel::test::readFile(entries[0]).find(product.agent.string()), std::string::npos);
    EXPECT_TRUE(Preferences::boolValue(file.read(), "startAtLogin"));

    window.checkBox("startAtLogin")->click();
    EXPECT_TRUE(enabledAutostartEntries(dir_ / "autostart").empty());
    EXPECT_FALSE(Preferences::boolValue(file.read(), "startAtLogin"));
    EXPECT_TRUE(window.statusText().isEmpty()) << window.statusText().toStdString();

    // A reopened window shows the login item as it is.
    window.checkBox("startAtLogin")->click();
    // Built while the first window is still open, so the checked box can only come from what is on
    // disk and not from state kept in the first window.
    PreferencesWindow again(file, product.services());
    EXPECT_TRUE(again.checkBox("startAtLogin")->isChecked());
}

TEST_F(PreferencesWindowTest, AnAgentBundleThatIsGoneCannotBeAddedAndTheBoxSaysOff) {
    FixtureProduct product(dir_.path());
    auto services = product.services();
    // Only the bundle path is changed, so the failure comes from the missing bundle and not from
    // the autostart folder.
    services.agentBundle = dir_ / "nowhere/Sentrel Helper.app";
    PreferencesWindow window(Preferences(dir_ / "prefs.plist"), services);
    window.checkBox("startAtLogin")->click();
    // The click itself ticks the box, so finding it off means the window put it back after the
    // failed attempt.
    EXPECT_FALSE(window.checkBox("startAtLogin")->isChecked());
    EXPECT_TRUE(window.statusText().contains("Could not add Sentrel"));
    EXPECT_TRUE(enabledAutostartEntries(dir_ / "autostart").empty());
}

TEST_F(PreferencesWindowTest, ListsTheAllowedProgramsAndRemovesOneThroughTheAgent) {
    FixtureProduct product(dir_.path());
    sentrel::test::writeFile(product.allowList,
                             allowListXml({{"/usr/bin/cheese", 2}, {"/usr/bin/arecord", 1}}));
    // What the script will leave as the allow-list: the same entries without cheese. The window
    // must read this file again to show one row.
    sentrel::test::writeFile(product.replacement, allowListXml({{"/usr/bin/arecord", 1}}));
    PreferencesWindow window(Preferences(dir_ / "prefs.plist"), product.services());
    ASSERT_EQ(window.allowList()->topLevelItemCount(), 2);
    EXPECT_EQ(window.allowList()->topLevelItem(0)->text(0), "/usr/bin/cheese");
    EXPECT_EQ(window.allowList()->topLevelItem(0)->text(1), "Camera");
    EXPECT_EQ(window.allowList()->topLevelItem(1)->text(1), "Microphone");
    // Nothing is selected yet, so there is nothing to remove; selecting a row enables the button.
    EXPECT_FALSE(window.removeButton()->isEnabled());

    window.allowList()->topLevelItem(0)->setSelected(true);
    ASSERT_TRUE(window.removeButton()->isEnabled());
    window.removeButton()->click();
    // The click only starts the agent. The list and the message are settled once the removal is no
    // longer pending, so they are checked after this wait.
    ASSERT_TRUE(waitFor([&] { return !window.removalPending(); }));

    // The whole log is compared, which shows both the arguments, path then device, and that the
    // agent ran exactly once.
    EXPECT_EQ(sentrel::test::readFile(product.calls), "/usr/bin/cheese 2\n");
    ASSERT_EQ(window.allowList()->topLevelItemCount(), 1);
    EXPECT_EQ(window.allowList()->topLevelItem(0)->text(0), "/usr/bin/arecord");
    EXPECT_TRUE(window.allowListText().contains("no longer always allowed"))
        << window.allowListText().toStdString();
}

TEST_F(PreferencesWindowTest, AnEntryThatCannotBeRemovedSaysWhy) {
    struct Case {
        const char* status;
        const char* says;
    };
    // Statuses 1 and 2 have messages of their own; 7 has none, so its message carries the number.
    for (const Case c : {Case{"1", "has no such entry"}, Case{"2", "did not answer"},
                         Case{"7", "ended with status 7"}}) {
        SCOPED_TRACE(c.status);
        // A new folder for each case, hiding nothing from the previous one: status, calls and
        // allow-list all start afresh.
        sentrel::test::TempDir dir;
        FixtureProduct product(dir.path());
        sentrel::test::writeFile(product.allowList, allowListXml({{"/usr/bin/cheese", 2}}));
        sentrel::test::writeFile(product.status, c.status);
        PreferencesWindow window(Preferences(dir / "prefs.plist"), product.services());
        window.allowList()->topLevelItem(0)->setSelected(true);
        window.removeSelected();
        ASSERT_TRUE(waitFor([&] { return !window.removalPending(); }));
        EXPECT_TRUE(window.allowListText().contains(c.says))
            << window.allowListText().toStdString();
        // No replacement was written, so the script left the list alone and the row must still be
        // there.
        EXPECT_EQ(window.allowList()->topLevelItemCount(), 1);
    }

    // No agent to ask, and a list the service does not keep.
    FixtureProduct product(dir_.path());
    sentrel::test::writeFile(product.allowList, allowListXml({{"/usr/bin/cheese", 2}}));
    auto services = product.services();
    services.agentExecutable = dir_ / "missing";
    PreferencesWindow window(Preferences(dir_ / "prefs.plist"), services);
    window.allowList()->topLevelItem(0)->setSelected(true);
    // There is no wait after this call: with no agent to start, the reason has to be shown before
    // it returns.
    window.removeSelected();
    EXPECT_TRUE(window.allowListText().contains("is not installed"));
    // The test wrote the list, so its owner is the effective user. Naming that same user makes the
    // window treat the list as one the service ignores, and it shows no rows.
    services.user = ::geteuid();
    PreferencesWindow theUsersOwn(Preferences(dir_ / "prefs.plist"), services);
    EXPECT_EQ(theUsersOwn.allowList()->topLevelItemCount(), 0);
    EXPECT_TRUE(theUsersOwn.allowListText().contains("Sentrel ignores"));
}
