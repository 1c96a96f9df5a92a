// The alert gate, step by step and in its order, and loading the allow-list file.

#include <sys/stat.h>
#include <unistd.h>

#include "LoginItem/Preferences.h"
#include "Platform/PropertyList.h"
#include "tests/LoginItem/MonitorFixture.h"

namespace sentrel::test {
namespace {

namespace plist = platform::plist;
using Clock = std::chrono::system_clock;

// Puts hand-made events through the monitor's alert gate without starting the monitor, so nothing
// but the tests produces events. The gate's outcome depends on the last event and the activation
// alerts in the bookkeeping, on the allow-list and on a preference, and the tests set each of
// these directly. They also pin the order of the steps: events dropped by the allow-list or as
// orphans are not stored as the last event, while repeats and unwanted deactivations are stored
// first and dropped after that.
constexpr pid_t kZoom = 501;
constexpr pid_t kOther = 777;
// An owner other than the user running the tests. The monitor accepts an allow-list only if that
// user may not change it.
constexpr uid_t kSomeoneElse = 65534;

class Gate : public MonitorFixture {
  protected:
    void SetUp() override {
        addBuiltInDevices();
        // Only two processes have a path; any other ID, 0 included, gets none. This must be set
        // before the monitor is made from the settings.
        settings.processPath = [](pid_t pid) -> std::optional<std::string> {
            if (pid == kZoom) return "/opt/zoom/zoom";
            if (pid == kOther) return "/usr/bin/other";
            return std::nullopt;
        };
        makeMonitor();
        // Chooses the built-in devices without a full start, on the main loop as in real use.
        mainLoop.sync([&] {
            monitor->findAppleCamera();
            monitor->findAppleMic();
        });
    }

    // Each call makes a new object, so a test can tell by identity which event was stored or
    // handed on.
    ActivationEventPtr event(CaptureDevicePtr device, int status, std::optional<pid_t> pid,
                             Clock::time_point at = t0) {
        auto e = std::make_shared<ActivationEvent>();
        e->timeStamp = at;
        e->device = std::move(device);
        e->status = status;
        e->processID = pid;
        return e;
    }

    // Asking the gate is not a pure question: an event that gets far enough becomes the last
    // event. The order of these calls within a test therefore matters.
    bool passes(const ActivationEventPtr& e) {
        bool result = false;
        mainLoop.sync([&] { result = monitor->passesAlertGate(e); });
        return result;
    }

    ActivationEventPtr lastEvent() {
        ActivationEventPtr e;
        mainLoop.sync([&] { e = monitor->alertBookkeeping().lastEvent; });
        return e;
    }

    // There is one fixed key, so each call replaces the mark before it.
    void markAlerted(const ActivationEventPtr& e) {
        mainLoop.sync([&] { monitor->alertBookkeeping().activationAlerts["A"] = e; });
    }

    // Writes the allow-list file, owned by `owner` with `mode`, and reloads it.
    void writeWhitelist(const plist::Array& entries, uid_t owner, mode_t mode) {
        // The file is complete, with its owner and mode set, before the reload reads it. The
        // owner's number serves as the group too, and giving a file away needs root, so the
        // callers skip without it.
        auto path = whitelistPath(home.path());
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(plist::writeFileAtomically(path, plist::Value(entries)));
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        monitor->loadWhitelist();
    }

    // Writes through a separate object on the same file, so the monitor sees the change only if it
    // reads the file again.
    void setPreference(const char* key, bool value) {
        Preferences(home.path() / kPreferencesRelativePath).setBoolValue(key, value);
    }

    // A fixed instant, 480000 hours or 20000 days after the clock's epoch. Gaps between events are
    // exact and no test has to wait for real time.
    static inline const Clock::time_point t0 = Clock::time_point(std::chrono::hours(480000));
};

// In these tests device 2 matches the camera and 1 the microphone.
plist::Value entry(const char* path, std::int64_t device) {
    return plist::Dictionary{{"processPath", path}, {"device", device}};
}

TEST_F(Gate, AllowListDropsOnlyTheListedProcessForTheListedDevice) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    writeWhitelist({entry("/usr/bin/other", 1), entry("/opt/zoom/zoom", 2)}, kSomeoneElse, 0644);
    ASSERT_TRUE(monitor->whiteList());
    EXPECT_EQ(monitor->whiteList()->size(), 2u);

    EXPECT_FALSE(passes(event(camera, 1, kZoom)));
    EXPECT_EQ(lastEvent(), nullptr);            // a dropped allowed event leaves no trace
    EXPECT_TRUE(passes(event(mic, 1, kZoom)));  // listed for the camera only
    EXPECT_TRUE(passes(event(camera, 1, kOther, t0 + 1s)));  // listed for the microphone only
    // The last stored event is the one at 1 s, so this one comes 19 s later, too late for a
    // repeat. Only the allow-list can have dropped it.
    EXPECT_FALSE(passes(event(mic, 1, kOther, t0 + 20s)));
    // Nobody named: the path is "<unknown>", which no entry has.
    EXPECT_TRUE(passes(event(camera, 1, 0, t0 + 30s)));
}

TEST_F(Gate, AProcessWithoutAVerifiedPathIsNeverTakenForAnAllowedOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    // Even an entry spelled like the marker of a missing path matches nothing.
    writeWhitelist({entry("<unknown>", 2), entry("", 2)}, kSomeoneElse, 0644);
    ASSERT_EQ(monitor->whiteList()->size(), 2u);
    // The path lookup has no answer for this ID, so the process is known by number only.
    constexpr pid_t kUnreadable = 888;
    EXPECT_TRUE(passes(event(camera, 1, kUnreadable)));
    EXPECT_TRUE(passes(event(camera, 1, 0, t0 + 30s)));
}

TEST_F(Gate, DeactivationsPassOnlyAfterAnAlertForThatDevice) {
    EXPECT_FALSE(passes(event(camera, 0, std::nullopt)));
    EXPECT_EQ(lastEvent(), nullptr);  // an orphan leaves no trace either
    markAlerted(event(mic, 1, kZoom));
    // The mark is for the microphone, so it does not let the camera's deactivation through.
    EXPECT_FALSE(passes(event(camera, 0, std::nullopt)));
    markAlerted(event(camera, 1, kZoom));
    EXPECT_TRUE(passes(event(camera, 0, std::nullopt)));
    // Deactivations have no process, so they are never repeats of each other.
    EXPECT_TRUE(passes(event(camera, 0, std::nullopt, t0 + 1s)));
}

TEST_F(Gate, RepeatsAreCloserThanTenSecondsAndRefreshTheLastEvent) {
    struct Case {
        const char* what;
        // The gap is signed. An event 9.9 s before the last one is a repeat as well, so the
        // distance counts and not the direction, and exactly 10.0 s is already far enough.
        std::chrono::milliseconds gap;
        CaptureDevicePtr device;
        int status;
        std::optional<pid_t> pid;
        bool repeat;
    };
    auto first = [&] { return event(camera, 1, kZoom); };
    Case cases[] = {
        {"9.9 s later", 9900ms, camera, 1, kZoom, true},
        {"exactly 10.0 s later", 10000ms, camera, 1, kZoom, false},
        {"9.9 s earlier", -9900ms, camera, 1, kZoom, true},
        {"another process", 1000ms, camera, 1, kOther, false},
        {"another device", 1000ms, mic, 1, kZoom, false},
        {"a report naming nobody", 1000ms, camera, 1, 0, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Sets the last event directly, so each case starts from the same state whatever the one
        // before it left.
        mainLoop.sync([&] { monitor->alertBookkeeping().lastEvent = first(); });
        auto e = event(c.device, c.status, c.pid, t0 + c.gap);
        EXPECT_EQ(passes(e), !c.repeat);
        EXPECT_EQ(lastEvent(), e);  // stored either way
    }

    // A stream of reports every 5 s stays quiet: each repeat becomes the last event.
    mainLoop.sync([&] { monitor->alertBookkeeping().lastEvent = first(); });
    // Each event is 5 s after the one before, so all three are repeats. If the last event stayed
    // at the first one, the event at 10 s would be exactly 10 s away and would pass.
    EXPECT_FALSE(passes(event(camera, 1, kZoom, t0 + 5s)));
    EXPECT_FALSE(passes(event(camera, 1, kZoom, t0 + 10s)));
    EXPECT_FALSE(passes(event(camera, 1, kZoom, t0 + 15s)));
    // 11 s after the event at 15 s, so the quiet stretch is over.
    EXPECT_TRUE(passes(event(camera, 1, kZoom, t0 + 26s)));
}

TEST_F(Gate, DisableInactiveDropsDeactivationsAfterStoringThem) {
    // Without this mark the deactivation would be dropped as an orphan before the preference came
    // into play, and it would not be stored.
    markAlerted(event(camera, 1, kZoom));
    setPreference(kPrefDisableInactive, true);
    auto off = event(camera, 0, std::nullopt, t0 + 1s);
    EXPECT_FALSE(passes(off));
    EXPECT_EQ(lastEvent(), off);
    EXPECT_TRUE(passes(event(camera, 1, kZoom, t0 + 2s)));  // activations are not touched

    setPreference(kPrefDisableInactive, false);  // read afresh for each event
    EXPECT_TRUE(passes(event(camera, 0, std::nullopt, t0 + 3s)));
}

TEST_F(Gate, GenerateNotificationHandsOnlyPassingEventsToTheAlertCode) {
    auto on = event(camera, 1, kZoom);
    mainLoop.sync([&] {
        // The three calls run in one block on the main loop, and the alerts are counted right
        // after it, so a passing event has to reach the sink within the call itself.
        monitor->generateNotification(on);
        monitor->generateNotification(event(camera, 1, kZoom, t0 + 1s));  // repeat
        monitor->generateNotification(event(mic, 0, std::nullopt));       // orphan
    });
    ASSERT_EQ(alerts->size(), 1u);
    EXPECT_EQ(alerts->items()[0], on);  // the very object, so marks on it are seen
}

TEST_F(Gate, WhitelistTheUserMayChangeIsIgnoredOnEveryLoad) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    // The tests run as root, who can write to any ordinary file, yet this one is accepted. The
    // monitor's verdict must therefore come from owner and mode, not from whether a write would
    // succeed.
    writeWhitelist({entry("/opt/zoom/zoom", 2)}, kSomeoneElse, 0644);
    ASSERT_TRUE(monitor->whiteList());
    auto loaded = monitor->whiteList();
    auto path = whitelistPath(home.path());

    // Each case spoils a file that was just accepted. An owner can give himself write access
    // again, so a read-only file of the user's own is refused too.
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"writable by others", [&] { ::chmod(path.c_str(), 0666); }},
        {"owned by the user, even read-only",
         [&] {
             ::chown(path.c_str(), ::geteuid(), ::getegid());
             ::chmod(path.c_str(), 0444);
         }},
        {"writable through the user's group",
         [&] {
             ::chown(path.c_str(), kSomeoneElse, ::getegid());
             ::chmod(path.c_str(), 0664);
         }},
        {"a symbolic link to a file the user may not write",
         [&] {
             // The moved file keeps its good owner and mode, so only the link in its place can be
             // the reason for the refusal.
             auto target = home.path() / "elsewhere.plist";
             std::filesystem::rename(path, target);
             std::filesystem::create_symlink(target, path);
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeWhitelist({entry("/opt/zoom/zoom", 2)}, kSomeoneElse, 0644);
        c.make();
        // Counted after the good file was loaded, so the two new lines come from the two loads
        // below. Loading twice shows that the message is repeated and not given only once.
        std::size_t before = logs.at(3).size();
        monitor->loadWhitelist();
        monitor->loadWhitelist();
        auto lines = logs.at(3);
        ASSERT_EQ(lines.size(), before + 2);
        EXPECT_EQ(lines.back(), "whitelist is writable, so ignoring!");
        EXPECT_EQ(monitor->whiteList()->size(), 1u);  // the previous list stays
        // Removes the link itself in the last case, not its target, so each round ends with
        // nothing at the path.
        std::filesystem::remove(path);
    }
}

TEST_F(Gate, WhitelistThatIsMissingOrUnreadable) {
    // Checked before the skip, so this part also runs without root.
    EXPECT_EQ(monitor->whiteList(), nullptr);  // no file at start
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    writeWhitelist({entry("/opt/zoom/zoom", 2)}, kSomeoneElse, 0644);
    std::filesystem::remove(whitelistPath(home.path()));
    monitor->loadWhitelist();
    ASSERT_TRUE(monitor->whiteList());  // gone: unchanged
    EXPECT_EQ(monitor->whiteList()->size(), 1u);

    auto path = whitelistPath(home.path());
    // The owner and mode are set right again below, so the load gets past that check and fails on
    // the content alone.
    writeFile(path, "not a property list");
    ::chown(path.c_str(), kSomeoneElse, kSomeoneElse);
    ::chmod(path.c_str(), 0644);
    monitor->loadWhitelist();
    EXPECT_EQ(monitor->whiteList(), nullptr);  // unparsable: none
    // Neither a missing nor an unparsable file logs at level 3, unlike a writable one.
    EXPECT_TRUE(logs.at(3).empty());
}

}  // namespace
}  // namespace sentrel::test
