// The tray menu, item for item, under the offscreen platform.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>

#include "LoginItem/StatusBarMenu.h"
#include "tests/support/QtLeakSuppressions.h"

using sentrel::StatusBarMenu;
using Line = StatusBarMenu::DeviceLine;

namespace {

// Titles top to bottom, "---" for a separator.
std::vector<std::string> items(const QMenu& menu) {
    std::vector<std::string> out;
    for (QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            out.push_back("---");
            continue;
        }
        std::string text = action->text().toStdString();
        // Checked here, so each comparison of a menu also proves its items enabled and without
        // shortcuts.
        EXPECT_TRUE(action->isEnabled()) << text;
        EXPECT_TRUE(action->shortcut().isEmpty()) << text;
        out.push_back(text);
    }
    return out;
}

// The texts as this machine's fonts let the menu show them (pictographs or their words).
std::string shown(const char* text) {
    // Expected texts take the same path through menuText as the menu's own, so the comparison
    // holds whichever form the fonts allow.
    return StatusBarMenu::menuText(text).toStdString();
}
std::string titleText() {
    return shown("SENTREL: monitoring \U0001F3A4 + \U0001F4F8");
}
std::string cameraText() {
    return shown(" \U0001F4F8 FaceTime HD Camera");
}
std::string microphoneText() {
    return shown(" \U0001F3A4 Built-in Microphone");
}

// Builds the full expected menu around the device lines. An empty section shrinks to its single
// "No ..." line: menu({}, {}) gives nine entries, the title, the two "No ..." lines, Preferences
// and Quit with four separators between them.
std::vector<std::string> menu(std::vector<std::string> active, std::vector<std::string> inactive) {
    std::vector<std::string> out = {titleText(), "---"};
    if (active.empty()) {
        out.push_back("No Active Devices");
    } else {
        out.push_back("Active Devices");
        out.insert(out.end(), active.begin(), active.end());
    }
    out.push_back("---");
    if (inactive.empty()) {
        out.push_back("No Inactive Devices");
    } else {
        out.push_back("Inactive Devices");
        out.insert(out.end(), inactive.begin(), inactive.end());
    }
    for (const char* tail : {"---", "Preferences", "---", "Quit"}) out.push_back(tail);
    return out;
}

class StatusMenu : public ::testing::Test {
  protected:
    // One application serves the whole suite, as Qt allows a single instance at a time. It is
    // static, and so are the arguments, because it keeps references to argc and argv.
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "menu_tests";
        static char* argv[] = {name, nullptr};
        static QApplication app(argc, argv);
    }
};

}  // namespace

TEST_F(StatusMenu, ListsEachDeviceUnderItsStateInTheRecordsOrder) {
    // A line holds the name, true for a microphone, and the status, where exactly 1 means in use.
    const Line camera{"FaceTime HD Camera", false, 1};
    const Line cameraIdle{"FaceTime HD Camera", false, 0};
    const Line microphone{"Built-in Microphone", true, 0};
    const Line microphoneOn{"Built-in Microphone", true, 1};
    const Line noStatus{"Built-in Microphone", true, std::nullopt};
    // 2 is neither on nor off; it must land under the inactive devices, which a plain test for
    // non-zero would get wrong.
    const Line oddStatus{"FaceTime HD Camera", false, 2};
    const Line webcam{"USB Webcam", false, 0};
    const Line headsetOn{"USB Headset", true, 1};
    const std::string kWebcam = " \U0001F4F8 USB Webcam", kHeadset = " \U0001F3A4 USB Headset";

    struct Case {
        const char* name;
        std::vector<Line> records;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"no records", {}, menu({}, {})},
        {"camera on, microphone idle",
         {camera, microphone},
         menu({cameraText()}, {microphoneText()})},
        {"both idle", {cameraIdle, microphone}, menu({}, {cameraText(), microphoneText()})},
        {"both on", {camera, microphoneOn}, menu({cameraText(), microphoneText()}, {})},
        {"no status counts inactive", {camera, noStatus}, menu({cameraText()}, {microphoneText()})},
        {"only 1 is active", {oddStatus}, menu({}, {cameraText()})},
        // A device's name is outside text: shown through the display form.
        {"a name with a direction control",
         {Line{"Cam\u202eera\nX", false, 1}},
         menu({shown(" \U0001F4F8 Cam\\u202eera\\nX")}, {})},
        {"two of each kind, each on its own line",
         {camera, webcam, microphone, headsetOn},
         menu({cameraText(), shown(kHeadset.c_str())}, {shown(kWebcam.c_str()), microphoneText()})},
    };

    int commands = 0;
    StatusBarMenu::Actions actions;
    // All three commands raise one counter, so a count of 0 shows that none of them ran.
    actions.sendExit = actions.launchPreferences = actions.terminate = [&] { ++commands; };
    // Stands in for pkill, so that no process is ended should Quit run.
    actions.pkillPath = "/bin/true";
    StatusBarMenu statusMenu(actions);
    for (const auto& c : cases) {
        // The same menu object goes through all cases, so lines left over from the case before
        // would show up here.
        statusMenu.updateStatusItemMenu(c.records);
        ASSERT_NE(statusMenu.menu(), nullptr);
        EXPECT_EQ(items(*statusMenu.menu()), c.expected) << c.name;
        // The title, section and device lines only inform.
        for (QAction* action : statusMenu.menu()->actions())
            if (action->text() != "Preferences" && action->text() != "Quit") action->trigger();
        EXPECT_EQ(commands, 0) << c.name;
    }
}

TEST_F(StatusMenu, SetupGivesTheTrayItemItsIconAndFirstMenuAndRebuildsReplaceIt) {
    StatusBarMenu statusMenu(StatusBarMenu::Actions{});
    EXPECT_TRUE(statusMenu.isEnabled());
    statusMenu.setupStatusItem();
    ASSERT_NE(statusMenu.statusItem(), nullptr);
    EXPECT_EQ(statusMenu.statusItem()->contextMenu(), statusMenu.menu());
    // Setup comes before any record, so it must build the menu of an empty list.
    EXPECT_EQ(items(*statusMenu.menu()), menu({}, {}));

    statusMenu.updateStatusItemMenu({{"FaceTime HD Camera", false, 1}});
    // A rebuild must also hand its menu to the tray item, or the tray would go on showing the
    // earlier one.
    EXPECT_EQ(statusMenu.statusItem()->contextMenu(), statusMenu.menu());
    statusMenu.updateStatusItemMenu({{"FaceTime HD Camera", false, 0}});
    // Nothing of the earlier menu survives.
    EXPECT_EQ(items(*statusMenu.menu()), menu({}, {cameraText()}));
}

TEST_F(StatusMenu, IconsForLightAndDarkTraysAreBundled) {
    for (bool dark : {false, true}) {
        QIcon icon = StatusBarMenu::statusIcon(dark, SENTREL_AGENT_RESOURCES);
        EXPECT_FALSE(icon.isNull()) << dark;
        // An icon can be non-null though nothing can be drawn from it, so a picture is asked for
        // as well.
        EXPECT_FALSE(icon.pixmap(22, 22).isNull()) << dark;
    }
}

TEST_F(StatusMenu, PreferencesAndQuitRunTheirCommandsInOrder) {
    std::vector<std::string> calls;
    StatusBarMenu::Actions actions;
    actions.sendExit = [&] { calls.push_back("exit"); };
    actions.launchPreferences = [&] { calls.push_back("preferences"); };
    actions.terminate = [&] { calls.push_back("terminate"); };
    actions.pkillPath = "/bin/true";
    // The actions are copied or referenced with calls still in scope, so each command can append
    // its name to it.
    StatusBarMenu statusMenu(actions);
    statusMenu.updateStatusItemMenu();
    for (QAction* action : statusMenu.menu()->actions()) {
        if (action->text() == "Preferences") action->trigger();
    }
    EXPECT_EQ(calls, std::vector<std::string>{"preferences"});
    for (QAction* action : statusMenu.menu()->actions()) {
        if (action->text() == "Quit") action->trigger();
    }
    // Quit adds "exit" before "terminate": the service has to be told while the agent still runs.
    // The pkill step leaves no entry in this list.
    EXPECT_EQ(calls, (std::vector<std::string>{"preferences", "exit", "terminate"}));
}

TEST_F(StatusMenu, PictographsBecomeWordsWhereNoFontDrawsThem) {
    // The second argument states whether the fonts can draw pictographs, so both results are
    // tested on any machine.
    EXPECT_EQ(StatusBarMenu::menuText(StatusBarMenu::kTitle, true).toStdString(),
              StatusBarMenu::kTitle);
    EXPECT_EQ(StatusBarMenu::menuText(StatusBarMenu::kTitle, false).toStdString(),
              "SENTREL: monitoring [mic] + [camera]");
    // Only the pictograph is replaced; the spaces around it stay, so the device name that follows
    // is still set apart.
    EXPECT_EQ(StatusBarMenu::menuText(StatusBarMenu::kCameraPrefix, false).toStdString(),
              " [camera] ");
}

TEST_F(StatusMenu, TheTrayIconFollowsWhichDevicesAreInUse) {
    StatusBarMenu statusMenu(StatusBarMenu::Actions{});
    statusMenu.setupStatusItem();
    // Whether the tray is dark depends on the machine, so the test takes it from the first name
    // and expects the same ending on the others.
    const bool dark = statusMenu.currentStatusIconName().ends_with("-dark");
    const std::string suffix = dark ? "-dark" : "";
    EXPECT_EQ(statusMenu.currentStatusIconName(), "statusIcon" + suffix);
    struct Case {
        std::vector<Line> lines;
        std::string icon;
    };
    // The cases run on one menu object, and the last one also shows that the icon falls back to
    // the plain one after both devices were in use.
    const Case cases[] = {
        {{{"Cam", false, 1}, {"Mic", true, 0}}, "statusIcon-camera"},
        {{{"Cam", false, 0}, {"Mic", true, 1}}, "statusIcon-microphone"},
        {{{"Cam", false, 1}, {"Mic", true, 1}}, "statusIcon-both"},
        {{{"Cam", false, 0}, {"Mic", true, 0}}, "statusIcon"},
    };
    for (const auto& c : cases) {
        statusMenu.updateStatusItemMenu(c.lines);
        EXPECT_EQ(statusMenu.currentStatusIconName(), c.icon + suffix);
    }
}

TEST_F(StatusMenu, EachStateHasItsOwnImageOnLightAndDarkTrays) {
    for (bool dark : {false, true}) {
        std::vector<QImage> images;
        for (auto [camera, microphone] :
             {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
            QIcon icon =
                StatusBarMenu::statusIcon(dark, camera, microphone, SENTREL_AGENT_RESOURCES);
            // Stops at a missing image and names it, since two null icons would only show up below
            // as equal pictures.
            ASSERT_FALSE(icon.isNull()) << StatusBarMenu::statusIconName(dark, camera, microphone);
            images.push_back(icon.pixmap(22, 22).toImage());
        }
        // Compares each pair once: four images give six comparisons for each kind of tray. QImage
        // compares contents, so two files with the same picture would fail.
        for (std::size_t i = 0; i < images.size(); ++i)
            for (std::size_t k = i + 1; k < images.size(); ++k)
                EXPECT_NE(images[i], images[k]) << dark << " " << i << " " << k;
    }
}

TEST_F(StatusMenu, ALeftClickOpensTheMenu) {
    StatusBarMenu statusMenu(StatusBarMenu::Actions{});
    statusMenu.setupStatusItem();
    ASSERT_FALSE(statusMenu.menu()->isVisible());
    // The signal is emitted by hand, as the offscreen platform has no tray to click on.
    emit statusMenu.statusItem()->activated(QSystemTrayIcon::Context);
    EXPECT_FALSE(statusMenu.menu()->isVisible()) << "the tray shows the context menu itself";
    emit statusMenu.statusItem()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(statusMenu.menu()->isVisible());
    // Closes the popup so it does not stay open beyond this test.
    statusMenu.menu()->hide();
}
