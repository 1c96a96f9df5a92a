// Alerts and the user's answers: the monitor's gate, the alert presenter, the centre double
// (clicked as a user would) and the service double.

#include <syslog.h>

#include <regex>
#include <set>

#include "LoginItem/AlertPresenter.h"
#include "LoginItem/Preferences.h"
#include "tests/LoginItem/MonitorFixture.h"
#include "tests/support/NotificationCenterDouble.h"

namespace sentrel::test {
namespace {

namespace plist = platform::plist;
using platform::notifications::NotificationPtr;
using Clock = std::chrono::system_clock;

// Each pid is a case in the two lookups below. An id or value that a lookup does not list falls
// through to its last line: no path, or the name "<unknown>". That is how kNoPath gets neither,
// while kUnverified has a name but no path.
constexpr pid_t kZoom = 501;
constexpr pid_t kNoPath = 502;      // its executable cannot be found
constexpr pid_t kForger = 503;      // names itself with a newline
constexpr pid_t kUnverified = 504;  // its executable link cannot be read
constexpr pid_t kNotText = 505;     // its file name holds a byte that is not UTF-8
constexpr pid_t kReversed = 506;    // its file name holds a right-to-left override

// Joins a real monitor and presenter to a centre double and a service double. The test body runs
// on its own thread, so the helpers reach the monitor and the centre through mainLoop.sync. Alerts
// go in through raise, answers through user, and handled waits until the answer has been dealt
// with.
class Alerts : public MonitorFixture {
  protected:
    void SetUp() override {
        addBuiltInDevices();
        // The lookup reads zoomEnded at the time of each call, so a test can make zoom's path
        // disappear between the alert and the answer.
        settings.processPath = [this](pid_t pid) -> std::optional<std::string> {
            if (pid == kZoom)
                return zoomEnded ? std::nullopt : std::optional<std::string>("/opt/zoom/zoom");
            if (pid == kForger) return "/tmp/x\n/forged";
            // The literal is split because a hex escape takes in as many hex digits as follow.
            // Written in one piece, the "ca" of "cam" would become part of the escape and the byte
            // would no longer be 0xff.
            if (pid == kNotText)
                return "/opt/bad\xff"
                       "cam";
            if (pid == kReversed) return "/opt/cam\u202egpj.exe";
            return std::nullopt;
        };
        settings.processName = [](pid_t pid) -> std::string {
            // Zoom keeps its name even after zoomEnded is set; only its path goes.
            if (pid == kZoom) return "zoom";
            if (pid == kForger) return "evil\nSENTREL: user clicked 'block'";
            if (pid == kUnverified) return "cam (unverified)";
            if (pid == kNotText)
                return "bad\xff"
                       "cam";
            if (pid == kReversed) return "cam\u202egpj.exe";
            return "<unknown>";
        };
        makeMonitor();
        // The window factory only records which alert asked for a window and returns nullptr, so
        // "a window was opened" in these tests means that an identifier was added to windows.
        presenter =
            AlertPresenter::attach(monitor, center, service->factory(),
                                   [this](const NotificationPtr& alert,
                                          AVMonitor&) -> std::shared_ptr<RememberWindowController> {
                                       windows.add(alert->identifier);
                                       return nullptr;
                                   });
        mainLoop.sync([&] {
            monitor->findAppleCamera();
            monitor->findAppleMic();
        });
    }

    // Atomic because the test thread sets it while the path lookup may be running on the main
    // loop.
    std::atomic<bool> zoomEnded{false};

    // Writes the preference to the file under the test's temporary home. Tests call it before
    // raising an alert, and may call it again on the same monitor to switch logging in midstream.
    void setLogActivity(bool on) {
        Preferences(home.path() / kPreferencesRelativePath).setBoolValue(kPrefLogActivity, on);
    }

    // Hands an event to generateNotification as the handlers do; returns the alert it made,
    // or nullptr when none was delivered. Each event is 20 s after the last: never a repeat.
    NotificationPtr raise(CaptureDevicePtr device, int status, std::optional<pid_t> pid) {
        auto e = std::make_shared<ActivationEvent>();
        // The times are made up, not read from the clock: 480000 hours is 20000 days after the
        // epoch, and the counter goes up before it is used, so the first event is 20 s past that
        // point and the second 40 s. A test that lowers events by one gives the next event the
        // same time as the last.
        e->timeStamp = Clock::time_point(std::chrono::hours(480000)) + 20s * ++events;
        e->device = std::move(device);
        e->status = status;
        e->processID = pid;
        NotificationPtr made;
        mainLoop.sync([&] {
            // The delivery happens inside generateNotification, so comparing the size before and
            // after within one main loop block is enough to tell a delivered alert from a dropped
            // event.
            auto before = center->delivered.size();
            monitor->generateNotification(e);
            if (center->delivered.size() > before) made = center->delivered.back();
        });
        return made;
    }

    // The user's answers, on the main thread as the real centres give them.
    void user(const std::function<bool(NotificationCenterDouble&)>& answer) {
        // The answer returns whether the centre could carry it out. A false result fails the test
        // here, so a mistaken identifier is not taken for an answer that had no effect.
        bool done = false;
        mainLoop.sync([&] { done = answer(*center); });
        ASSERT_TRUE(done);
    }

    // Waits until the watcher has handed the alert back (it then carries "activationType").
    bool handled(const NotificationPtr& alert) {
        return eventually([&] {
            bool done = false;
            // This looks at lastNotification and not at the marker, so it also works for alerts
            // without an action button, which get no marker. It holds just one identifier: wait
            // for one alert before another can be handled, or the match may be missed.
            mainLoop.sync(
                [&] { done = monitor->alertBookkeeping().lastNotification == alert->identifier; });
            return done;
        });
    }

    // Gives nullptr once the monitor has forgotten the alert, or if it did not store one, as with
    // deactivations. Tests that read eventClose through the result rely on the entry still being
    // there.
    ActivationEventPtr storedEvent(const NotificationPtr& alert) {
        ActivationEventPtr e;
        mainLoop.sync([&] {
            auto it = monitor->alertBookkeeping().activationAlerts.find(alert->identifier);
            if (it != monitor->alertBookkeeping().activationAlerts.end()) e = it->second;
        });
        return e;
    }

    // Activity lines are told from failures by their syslog level alone: debug for what happened
    // and what the user clicked, error for blocks that failed.
    std::vector<std::string> activityLines() const { return logs.at(LOG_DEBUG); }
    std::vector<std::string> errors() const { return logs.at(LOG_ERR); }
    int killCalls() const {
        auto calls = service->calls();
        return int(std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
            // Matches the start of the call, so kills of any pid are counted.
            return c.rfind("killProcess", 0) == 0;
        }));
    }

    std::shared_ptr<NotificationCenterDouble> center = std::make_shared<NotificationCenterDouble>();
    // Declared before presenter, and so destroyed after it: the presenter's window factory writes
    // to this recorder.
    Recorder<std::string> windows;  // identifiers of the alerts a window was asked for
    std::shared_ptr<AlertPresenter> presenter;
    int events = 0;
};

bool hasLine(const std::vector<std::string>& lines, const std::string& start) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(start, 0) == 0; });
}

TEST_F(Alerts, EachFormCarriesItsTextsButtonsAndUserInfo) {
    // The rows show the rule for the buttons. With a process, the alert offers "allow" and "block"
    // and its user info names the process, even when the path is "<unknown>". With pid 0 or no pid
    // there is just "ok" and no process keys. In the user info, device is 2 for the camera and 1
    // for the microphone, and alertType repeats the status.
    struct Case {
        const char* what;
        bool camera;
        int status;
        std::optional<pid_t> pid;
        std::string title, subtitle;
        std::optional<std::string> text;
        std::string other;
        bool action;
        plist::Dictionary info;
    } cases[] = {
        {"camera with process",
         true,
         1,
         kZoom,
         "Video Device became active",
         "FaceTime HD Camera",
         "process: zoom (501)",
         "allow",
         true,
         {{"processID", 501},
          {"processPath", "/opt/zoom/zoom"},
          {"processName", "zoom"},
          {"device", 2},
          {"alertType", 1}}},
        {"microphone, nobody named",
         false,
         1,
         0,
         "Audio Device became active",
         "Built-in Microphone",
         std::nullopt,
         "ok",
         false,
         {{"device", 1}, {"alertType", 1}}},
        {"microphone off",
         false,
         0,
         std::nullopt,
         "Audio Device became inactive",
         "Built-in Microphone",
         std::nullopt,
         "ok",
         false,
         {{"device", 1}, {"alertType", 0}}},
        {"camera, unknown path",
         true,
         1,
         kNoPath,
         "Video Device became active",
         "FaceTime HD Camera",
         "process: <unknown> (502)",
         "allow",
         true,
         {{"processID", 502},
          {"processPath", "<unknown>"},
          {"processName", "<unknown>"},
          {"device", 2},
          {"alertType", 1}}},
    };
    // A random (version 4) UUID in capitals: the third group starts with 4 and the fourth with 8,
    // 9, A or B.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> identifiers;
    // The order of the rows matters: the microphone's deactivation is shown only because the row
    // before it raised an activation alert for the same device.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto alert =
            raise(c.camera ? CaptureDevicePtr(camera) : CaptureDevicePtr(mic), c.status, c.pid);
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->title, c.title);
        EXPECT_EQ(alert->subtitle, c.subtitle);
        EXPECT_EQ(alert->informativeText, c.text);
        EXPECT_EQ(alert->otherButtonTitle, c.other);
        EXPECT_EQ(alert->hasActionButton, c.action);
        if (c.action) {
            EXPECT_EQ(alert->actionButtonTitle, "block");
        }
        // Compares the whole dictionary, so an extra key fails the test as much as a missing one.
        EXPECT_EQ(alert->userInfo, c.info);
        EXPECT_TRUE(std::regex_match(alert->identifier, uuid)) << alert->identifier;
        EXPECT_TRUE(identifiers.insert(alert->identifier).second);
        // Activation alerts are remembered with the event they came from.
        EXPECT_EQ(storedEvent(alert) != nullptr, c.status == 1);
    }
    mainLoop.sync([&] { EXPECT_EQ(center->presented.size(), center->delivered.size()); });
}

TEST_F(Alerts, DroppedEventsShowNothing) {
    EXPECT_FALSE(raise(camera, 0, std::nullopt));  // nobody was alerted about the camera
    ASSERT_TRUE(raise(camera, 1, kZoom));
    // The activation above had events at 2, a time of 40 s past the base. Lowering it to 1 makes
    // raise count back to 2, so the device, status, process and time are all the same again.
    events -= 1;  // the same time again: a repeat
    EXPECT_FALSE(raise(camera, 1, kZoom));
}

TEST_F(Alerts, BlockKillsAndTheWatchersLaterCallIsIgnored) {
    setLogActivity(true);
    auto alert = raise(camera, 1, kZoom);
    ASSERT_TRUE(alert);
    user([&](auto& c) { return c.clickActionButton(alert->identifier); });

    ASSERT_TRUE(serviceGot("killProcess 501"));
    ASSERT_TRUE(eventually([&] { return service->connectionsInvalidated() > 0; }));
    // eventClose is optional and stays unset until there is an answer, so an unset value counts as
    // not closed.
    EXPECT_TRUE(storedEvent(alert)->eventClose.value_or(false));
    EXPECT_TRUE(hasLine(activityLines(), "user clicked 'block' for {"));

    // The watcher sees it gone and calls again with the closed marker: nothing happens.
    ASSERT_TRUE(eventually([&] {
        bool marked = false;
        // Read on the main loop, where the user info is changed. The marker proves that the
        // watcher has noticed the alert leaving, so the checks below do not pass merely because it
        // has yet to look.
        mainLoop.sync([&] { marked = alert->userInfo.count("activationType") == 1; });
        return marked;
    }));
    // Nothing can be waited for when the expected result is that nothing happens. The pause gives
    // a late call time to be queued, and drain then runs it before the counts are read.
    std::this_thread::sleep_for(300ms);
    mainLoop.drain();
    EXPECT_EQ(windows.size(), 0u);
    EXPECT_EQ(killCalls(), 1);
    EXPECT_FALSE(hasLine(activityLines(), "user clicked 'allow'"));
    EXPECT_TRUE(errors().empty());
}

TEST_F(Alerts, AllowOpensTheWindowOnceTheAlertLeavesTheCentre) {
    setLogActivity(true);
    auto alert = raise(camera, 1, kZoom);
    ASSERT_TRUE(alert);
    std::this_thread::sleep_for(400ms);  // the watcher is polling by now
    // The alert is still in the centre, so polling alone must not be taken for an answer.
    EXPECT_EQ(windows.size(), 0u);

    user([&](auto& c) { return c.clickOtherButton(alert->identifier); });
    auto left = std::chrono::steady_clock::now();
    ASSERT_TRUE(windows.waitFor(1));
    // One poll interval, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - left, 1500ms);
    EXPECT_EQ(windows.items()[0], alert->identifier);
    // "Allow" is logged from the watcher's call, after the marker was put into the user info, so
    // activationType appears in the line. A "block" is logged at the click and its line has no
    // such key.
    EXPECT_TRUE(hasLine(activityLines(),
                        "user clicked 'allow' for {activationType = 4; alertType = 1; device = 2; "
                        "processID = 501; processName = \"zoom\"; "
                        "processPath = \"/opt/zoom/zoom\"}"));
    EXPECT_TRUE(storedEvent(alert)->eventClose.value_or(false));
    EXPECT_EQ(killCalls(), 0);
}

TEST_F(Alerts, AllowOfAnUnknownPathOpensNoWindow) {
    auto alert = raise(camera, 1, kNoPath);
    ASSERT_TRUE(alert);
    user([&](auto& c) { return c.clickOtherButton(alert->identifier); });
    // Waiting for the alert to be handled, then draining, makes the zero below meaningful: the
    // point at which a window would have been asked for has passed.
    ASSERT_TRUE(handled(alert));
    mainLoop.drain();
    EXPECT_EQ(windows.size(), 0u);
    EXPECT_EQ(killCalls(), 0);
}

// Every process named by the service gets its alert with "block", whatever its name holds;
// "always allow" only for a path read from the executable link that the allow-list can hold.
TEST_F(Alerts, NamesThatAreNotPlainTextStillGiveBlockAndOnlyAVerifiedTextPathIsOffered) {
    setLogActivity(true);
    struct Case {
        pid_t pid;
        std::string text, logged;
        bool offered;
    } cases[] = {
        {kUnverified, "process: cam (unverified) (504)",
         "Video Device became active (FaceTime HD Camera, process: cam (unverified), <unknown>)",
         false},
        {kNotText,
         "process: bad\xff"
         "cam (505)",
         "Video Device became active (FaceTime HD Camera, process: bad\ufffdcam, "
         "/opt/bad\ufffdcam)",
         false},
        {kReversed, "process: cam\u202egpj.exe (506)",
         "Video Device became active (FaceTime HD Camera, process: cam\\u202egpj.exe, "
         "/opt/cam\\u202egpj.exe)",
         true},
    };
    // windows keeps growing over the rows, so each row is compared with the count before it: 0
    // after kUnverified, 0 after kNotText, 1 after kReversed.
    std::size_t windowsBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        auto alert = raise(camera, 1, c.pid);
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->informativeText, c.text);  // the bytes; shown through displayText
        EXPECT_TRUE(alert->hasActionButton);
        EXPECT_EQ(alert->actionButtonTitle, "block");
        // Must be read before the click, which logs a line of its own and would then be the last
        // one.
        EXPECT_EQ(activityLines().back(), c.logged);
        user([&](auto& n) { return n.clickOtherButton(alert->identifier); });
        ASSERT_TRUE(handled(alert));
        mainLoop.drain();
        EXPECT_EQ(windows.size(), windowsBefore + (c.offered ? 1 : 0));
        windowsBefore = windows.size();
    }
    // A new alert is needed because the one in the loop was already answered with "allow". The
    // kill goes by process id, so a name that is not text does not get in its way.
    auto blocked = raise(camera, 1, kNotText);
    ASSERT_TRUE(blocked);
    user([&](auto& n) { return n.clickActionButton(blocked->identifier); });
    EXPECT_TRUE(serviceGot("killProcess 505"));
}

TEST_F(Alerts, AllowOfAProcessThatHasEndedOpensNoWindow) {
    auto alert = raise(camera, 1, kZoom);
    ASSERT_TRUE(alert);
    // The alert's user info still holds the path found when it was raised. The path has to be
    // looked up again at the answer, or the window would open for a process that is gone.
    zoomEnded = true;  // killed, or ended, before the user answered
    user([&](auto& c) { return c.clickOtherButton(alert->identifier); });
    ASSERT_TRUE(handled(alert));
    mainLoop.drain();
    EXPECT_EQ(windows.size(), 0u);
}

TEST_F(Alerts, ActivationsAreCriticalDeactivationsNormal) {
    using platform::notifications::Urgency;
    auto on = raise(camera, 1, kZoom);
    auto onWithoutProcess = raise(mic, 1, std::nullopt);
    // Comes after the camera's activation; without an earlier alert for the camera, this event
    // would be dropped and off would be null.
    auto off = raise(camera, 0, std::nullopt);
    ASSERT_TRUE(on && onWithoutProcess && off);
    EXPECT_EQ(on->urgency, Urgency::Critical);
    EXPECT_EQ(onWithoutProcess->urgency, Urgency::Critical);
    EXPECT_EQ(off->urgency, Urgency::Normal);
}

TEST_F(Alerts, BodyClickIsAnAllowThatDoesNothingElse) {
    setLogActivity(true);
    auto alert = raise(camera, 1, kZoom);
    ASSERT_TRUE(alert);
    user([&](auto& c) { return c.clickBody(alert->identifier); });
    std::this_thread::sleep_for(600ms);  // past the watcher's call
    mainLoop.drain();

    auto lines = activityLines();
    // Exactly one line: the click itself logs the "allow", and the watcher's later call must add
    // neither a second line nor a window.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](auto& l) { return l.rfind("user clicked 'allow' for ", 0) == 0; }),
              1);
    EXPECT_EQ(windows.size(), 0u);
    EXPECT_EQ(killCalls(), 0);
}

TEST_F(Alerts, AnAlertWithoutProcessIsClosedQuietly) {
    setLogActivity(true);
    auto alert = raise(camera, 1, 0);
    ASSERT_TRUE(alert);
    user([&](auto& c) { return c.close(alert->identifier); });
    ASSERT_TRUE(handled(alert));
    // With no process there is nothing to allow or block, so no click is logged, but the event is
    // still marked as closed. A deactivation alert depends on that mark to know that the
    // activation was answered.
    EXPECT_TRUE(storedEvent(alert)->eventClose.value_or(false));
    EXPECT_FALSE(hasLine(activityLines(), "user clicked"));
    EXPECT_EQ(alert->userInfo.count("activationType"), 0u);  // no action button, no marker
}

TEST_F(Alerts, DeactivationAlertGoesAfterTwoSecondsOnceEveryCameraAlertWasAnswered) {
    auto on = raise(camera, 1, kZoom);
    ASSERT_TRUE(on);
    auto mic1 = raise(mic, 1, kZoom);  // another device's open alert does not hold it
    ASSERT_TRUE(mic1);
    user([&](auto& c) { return c.clickOtherButton(on->identifier); });
    ASSERT_TRUE(handled(on));

    auto off = raise(camera, 0, std::nullopt);
    ASSERT_TRUE(off);
    auto delivered = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !center->isDelivered(off->identifier); }, 5000ms));
    // The clock is started only after raise has returned, slightly later than the real delivery,
    // so the measured time can fall a little short of two seconds; 1900 ms leaves room for that.
    EXPECT_GE(std::chrono::steady_clock::now() - delivered, 1900ms);
    // The list holds just the deactivation alert: the answered camera alert left through the
    // user's click, and the microphone's was left alone.
    mainLoop.sync([&] { EXPECT_EQ(center->removed, std::vector<std::string>{off->identifier}); });

    // Its watcher's call forgets the camera's activation alerts, not the microphone's.
    ASSERT_TRUE(handled(off));
    mainLoop.sync([&] {
        EXPECT_EQ(monitor->alertBookkeeping().activationAlerts.count(on->identifier), 0u);
        EXPECT_EQ(monitor->alertBookkeeping().activationAlerts.count(mic1->identifier), 1u);
    });
}

TEST_F(Alerts, DeactivationAlertStaysWhileACameraAlertIsOpen) {
    auto answered = raise(camera, 1, kZoom);
    // The same device has one answered and one open alert, so a check of just one of them could
    // wrongly let the deactivation alert go.
    auto open = raise(camera, 1, kNoPath);
    ASSERT_TRUE(answered && open);
    user([&](auto& c) { return c.clickOtherButton(answered->identifier); });
    ASSERT_TRUE(handled(answered));

    auto off = raise(camera, 0, std::nullopt);
    ASSERT_TRUE(off);
    // Longer than the two seconds after which the alert would have gone had both been answered.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(center->isDelivered(off->identifier));

    // Closing it forgets the open activation alert too; answering that one still blocks.
    user([&](auto& c) { return c.close(off->identifier); });
    ASSERT_TRUE(handled(off));
    mainLoop.sync([&] { EXPECT_TRUE(monitor->alertBookkeeping().activationAlerts.empty()); });
    // The process id comes from the alert's own user info and not from the monitor's bookkeeping,
    // which is empty by now, so the block still works.
    user([&](auto& c) { return c.clickActionButton(open->identifier); });
    EXPECT_TRUE(serviceGot("killProcess 502"));
}

TEST_F(Alerts, ActivityLogFollowsThePreferenceAndKeepsOutsideTextOnOneLine) {
    setLogActivity(false);
    auto quiet = raise(camera, 1, kZoom);
    ASSERT_TRUE(quiet);
    user([&](auto& c) { return c.clickActionButton(quiet->identifier); });
    ASSERT_TRUE(serviceGot("killProcess 501"));
    auto off = raise(camera, 0, std::nullopt);
    ASSERT_TRUE(off);
    // The camera alert was blocked, so this one goes by itself after two seconds. By the time it
    // is handled, the activation, the click and the deactivation have all had their chance to log.
    ASSERT_TRUE(handled(off));
    EXPECT_TRUE(activityLines().empty());

    setLogActivity(true);
    // The log leaves out the process when neither its name nor its path is known, as for kNoPath,
    // although the alert itself shows "<unknown> (502)". A newline in a name or path is written as
    // a backslash and an n, so kForger cannot start a line that looks like a real click.
    struct Case {
        pid_t pid;
        std::string line;
    } cases[] = {
        {kZoom, "Video Device became active (FaceTime HD Camera, process: zoom, /opt/zoom/zoom)"},
        {0, "Video Device became active (FaceTime HD Camera)"},
        {kNoPath, "Video Device became active (FaceTime HD Camera)"},
        {kForger,
         "Video Device became active (FaceTime HD Camera, process: "
         "evil\\nSENTREL: user clicked 'block', /tmp/x\\n/forged)"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(raise(camera, 1, c.pid));
        EXPECT_EQ(activityLines().back(), c.line);
    }
    // The last alert delivered is kForger's only because its row is the last in the table; a row
    // added after it would change which alert is clicked.
    auto forged = center->delivered.back();
    user([&](auto& c) { return c.clickActionButton(forged->identifier); });
    ASSERT_TRUE(eventually([&] { return hasLine(activityLines(), "user clicked 'block'"); }));
    for (const auto& line : activityLines()) EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_TRUE(hasLine(activityLines(),
                        "user clicked 'block' for {alertType = 1; device = 2; "
                        "processID = 503; processName = \"evil\\nSENTREL"));
}

TEST_F(Alerts, FailedBlocksAreLogged) {
    // The service goes away before it answers.
    service->script("killProcess", ServiceDouble::dies());
    auto alert = raise(camera, 1, kZoom);
    ASSERT_TRUE(alert);
    user([&](auto& c) { return c.clickActionButton(alert->identifier); });
    ASSERT_TRUE(eventually([&] { return !errors().empty(); }));
    // Compares the whole list, so a lost connection must give one error and not a second one for
    // the same click.
    EXPECT_EQ(errors(), std::vector<std::string>{"failed to kill/block: 501"});

    // No service at all.
    service->refuseConnections(true);
    // A different pid from the first, so that the two failures can be told apart by their text.
    auto second = raise(camera, 1, kForger);
    ASSERT_TRUE(second);
    user([&](auto& c) { return c.clickActionButton(second->identifier); });
    ASSERT_TRUE(eventually([&] { return errors().size() == 2; }));
    EXPECT_EQ(errors()[1], "failed to kill/block: 503");

    // An alert whose user info lost its process id.
    auto third = raise(camera, 1, kZoom);
    ASSERT_TRUE(third);
    // Done on the main loop, which shares this dictionary with the presenter and the watcher.
    mainLoop.sync([&] { third->userInfo.erase("processID"); });
    user([&](auto& c) { return c.clickActionButton(third->identifier); });
    // Checked at once, without waiting: the missing id is noticed within the click, before the
    // service is involved, while the two failures above are waited for.
    ASSERT_EQ(errors().size(), 3u);
    EXPECT_EQ(errors()[2],
              "failed to extract process id from notification, {alertType = 1; device = 2; "
              "processName = \"zoom\"; processPath = \"/opt/zoom/zoom\"}");
}

}  // namespace
}  // namespace sentrel::test
