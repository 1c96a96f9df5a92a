// The product's preferences window against a real file.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QApplication>

#include "Preferences/PreferencesWindow.h"
#include "tests/support/TempDir.h"

namespace plist = platform::plist;
using sentrel::Preferences;
using sentrel::PreferencesWindow;

namespace {

class PreferencesWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "preferences_window_tests";
        static char* argv[] = {name, nullptr};
        static QApplication app(argc, argv);
    }
    sentrel::test::TempDir dir_;
};

const char* const kKeys[] = {"logActivity", "startAtLogin", "runHeadless", "check4Updates",
                             "disableInactive"};

}  // namespace

TEST_F(PreferencesWindowTest, ShowsTheFileAndWritesEachChangeKeepingTheRest) {
    Preferences file(dir_ / "Library/Preferences/com.kestrova.Sentrel.plist");
    ASSERT_TRUE(file.writeDefaults());
    ASSERT_TRUE(file.setBoolValue("somethingElse", true));

    PreferencesWindow window(file);
    for (const char* key : kKeys) {
        ASSERT_NE(window.checkBox(key), nullptr) << key;
        EXPECT_EQ(window.checkBox(key)->isChecked(), Preferences::boolValue(file.read(), key))
            << key;
    }

    window.checkBox("disableInactive")->click();
    window.checkBox("logActivity")->click();
    auto prefs = file.read();
    EXPECT_TRUE(Preferences::boolValue(prefs, "disableInactive"));
    EXPECT_FALSE(Preferences::boolValue(prefs, "logActivity"));
    EXPECT_TRUE(Preferences::boolValue(prefs, "somethingElse"));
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
    Preferences file(dir_ / "Library/Preferences/com.kestrova.Sentrel.plist");
    PreferencesWindow window(file);
    for (const char* key : kKeys) EXPECT_FALSE(window.checkBox(key)->isChecked()) << key;

    window.checkBox("check4Updates")->click();
    EXPECT_TRUE(window.statusText().contains("Could not save the preferences"));
    EXPECT_TRUE(window.statusText().contains(QString::fromStdString(file.path().string())));
}
