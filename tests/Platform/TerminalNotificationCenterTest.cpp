/*
 * Drives a terminal notification center through two pipes, one standing for typed answers and one
 * for the screen. A test delivers alerts, writes answer lines with type() and reads back the
 * printed text, which accumulates in shown, while the recorder notes the delegate calls. Answers
 * are handled apart from the test's own thread, so their effects are checked after a wait: on the
 * semaphore, on expected text or by polling, with drain() letting queued callbacks finish.
 */
#include "Platform/linux/TerminalNotificationCenter.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace platform::notifications;
using namespace std::chrono_literals;

namespace {

// Records the delegate calls; each activation also notes whether the alert was still listed.
class Recorder : public UserNotificationCenterDelegate {
  public:
    bool shouldPresentNotification(UserNotificationCenter&, const NotificationPtr&) override {
        return present;
    }
    void didDeliverNotification(UserNotificationCenter&, const NotificationPtr& n) override {
        std::lock_guard lock(m);
        deliveredIds.push_back(n->identifier);
    }
    void didActivateNotification(UserNotificationCenter& c, const NotificationPtr& n) override {
        {
            std::lock_guard lock(m);
            activations.push_back({n->identifier, n->activationType, c.isDelivered(n->identifier)});
        }
        // Signalled after the record is stored and the lock released, so a test woken here finds
        // the activation in the list.
        activated.signal();
    }
    struct Activation {
        std::string identifier;
        ActivationType type;
        bool listedDuringCall;
    };
    bool present = true;
    std::mutex m;
    std::vector<std::string> deliveredIds;
    std::vector<Activation> activations;
    platform::dispatch::Semaphore activated;
};

NotificationPtr activationAlert(const std::string& id, const std::string& processName) {
    auto n = std::make_shared<UserNotification>();
    n->identifier = id;
    n->title = "Video Device became active";
    n->subtitle = "Integrated Camera";
    n->informativeText = "process: " + processName + " (4242)";
    n->otherButtonTitle = "allow";
    n->actionButtonTitle = "block";
    return n;
}

// Builds an alert with a single button: with hasActionButton off, "ok" is the one answer it takes.
// It sets no informative text, so one line fewer is printed.
NotificationPtr okAlert(const std::string& id) {
    auto n = std::make_shared<UserNotification>();
    n->identifier = id;
    n->title = "Video Device became inactive";
    n->subtitle = "Integrated Camera";
    n->otherButtonTitle = "ok";
    n->hasActionButton = false;
    return n;
}

class TerminalCenter : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(answers, O_CLOEXEC), 0);
        // The screen pipe is non-blocking so that pull() returns when nothing has been printed;
        // otherwise its read would hang and the time limits of its callers would not work.
        ASSERT_EQ(pipe2(screen, O_CLOEXEC | O_NONBLOCK), 0);
        center = std::make_unique<TerminalNotificationCenter>(answers[0], screen[1], *queue);
        center->setDelegate(&recorder);
    }
    void TearDown() override {
        // The center goes first because it was given these descriptors; closing them earlier would
        // leave it with numbers the system may reuse.
        center.reset();
        for (int fd : {answers[0], answers[1], screen[0], screen[1]}) close(fd);
    }
    void type(const std::string& line) {
        ASSERT_EQ(write(answers[1], line.data(), line.size()), ssize_t(line.size()));
    }
    // Everything printed so far, waiting briefly for more to arrive.
    std::string readScreen(std::chrono::milliseconds settle = 100ms) {
        auto until = std::chrono::steady_clock::now() + settle;
        while (std::chrono::steady_clock::now() < until) pull();
        // The text is cumulative, from the start of the test or the last shown.clear(). The whole
        // settle time passes even if text arrives early.
        return shown;
    }
    // Waits (at most 10 s) until the text has been printed.
    bool waitForScreen(const std::string& text) {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (shown.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            pull();
        }
        return true;
    }
    void pull() {
        char buf[4096];
        ssize_t n = read(screen[0], buf, sizeof buf);
        if (n > 0) {
            shown.append(buf, size_t(n));
        } else {
            // An empty pipe makes read return -1 at once; the pause keeps the waiting loops from
            // spinning.
            std::this_thread::sleep_for(10ms);
        }
    }
    // Waits until the callback queue has run what was posted before.
    void drain() {
        // The queue is serial, so this empty task runs after whatever was posted earlier, and sync
        // returns once it is done.
        queue->sync([] {});
    }

    // If SetUp stops halfway, TearDown still runs, and closing -1 merely fails instead of hitting
    // a descriptor in use.
    int answers[2] = {-1, -1};
    int screen[2] = {-1, -1};
    std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::makeSerialQueue("t");
    Recorder recorder;
    // Declared after the queue and the recorder it uses, so it would also be destroyed before
    // them.
    std::unique_ptr<TerminalNotificationCenter> center;
    std::string shown;
};

}  // namespace

TEST_F(TerminalCenter, PrintsAlertOnOneLinePerFieldWithItsAnswers) {
    // A process named to forge a second alert stays inside its own line.
    center->deliverNotification(
        activationAlert("A", "evil\n[2] Audio Device became inactive\x1b[1A"));
    // The newline and the escape byte come out as the visible characters \n and \x1b, so the
    // forged "[2]" starts no line and the cursor-up sequence does nothing.
    EXPECT_EQ(readScreen(),
              "\n[1] Video Device became active\n"
              "    Integrated Camera\n"
              "    process: evil\\n[2] Audio Device became inactive\\x1b[1A (4242)\n"
              "    answer: \"1 block\" or \"1 allow\"\n");
    EXPECT_EQ(recorder.deliveredIds, std::vector<std::string>{"A"});
    EXPECT_TRUE(center->isDelivered("A"));

    center->deliverNotification(okAlert("B"));
    // Searches instead of comparing whole, since the text still includes the first alert.
    EXPECT_NE(readScreen().find("[2] Video Device became inactive\n"
                                "    Integrated Camera\n"
                                "    answer: \"2 ok\"\n"),
              std::string::npos);
}

TEST_F(TerminalCenter, BlockActivatesWhileListedThenRemoves) {
    center->deliverNotification(activationAlert("A", "zoom"));
    center->deliverNotification(activationAlert("B", "cheese"));
    type("1 block\n");
    ASSERT_TRUE(recorder.activated.waitFor(5s));
    // The semaphore is signalled from inside the delegate call, while the alert is still listed;
    // draining lets the queued work finish before the removal is checked.
    drain();
    ASSERT_EQ(recorder.activations.size(), 1u);
    EXPECT_EQ(recorder.activations[0].identifier, "A");
    EXPECT_EQ(recorder.activations[0].type, ActivationType::ActionButtonClicked);
    EXPECT_TRUE(recorder.activations[0].listedDuringCall);
    EXPECT_FALSE(center->isDelivered("A"));
    EXPECT_TRUE(center->isDelivered("B"));
}

TEST_F(TerminalCenter, OtherButtonOnlyRemovesAndBareAnswerTakesNewestAlert) {
    center->deliverNotification(activationAlert("A", "zoom"));
    center->deliverNotification(activationAlert("B", "cheese"));
    // Neither line has a number, so "ALLOW" closes B, the newest alert, and "a" then closes A, the
    // newest one left. Upper case is accepted as well.
    type("ALLOW\n");
    type("a\n");  // a first letter names a button too
    // The other button triggers no activation to wait for, so the test polls the list for about 10
    // s at most.
    for (int i = 0; i < 1000 && center->deliveredNotifications().size() > 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    drain();
    EXPECT_TRUE(center->deliveredNotifications().empty());
    EXPECT_TRUE(recorder.activations.empty());
}

TEST_F(TerminalCenter, BadAnswersChangeNothing) {
    center->deliverNotification(activationAlert("A", "zoom"));
    center->deliverNotification(okAlert("B"));
    readScreen();
    // Drops the printed alerts, so the searches below can match only the replies.
    shown.clear();
    type("1 maybe\n");
    type("2 block\n");  // the "ok" alert has no action button
    // Well formed, but the open alerts are 1 and 2, so the reply names the missing alert instead
    // of an unknown answer.
    type("7 allow\n");
    // Fourteen digits are not taken as an alert number, so the reply is "unknown answer" and not
    // "no open alert".
    type("12345678901234 allow\n");
    // Ends in what would be a valid answer, to show that an overlong line is dropped whole: were
    // its tail read as "1 block", alert A would be activated.
    type(std::string(TerminalNotificationCenter::kMaxAnswerBytes + 10, 'x') + " 1 block\n");
    ASSERT_TRUE(waitForScreen("answer too long, ignored\n"));  // the last line's answer
    const std::string& out = shown;
    EXPECT_NE(out.find("unknown answer \"1 maybe\": type block or allow\n"), std::string::npos);
    EXPECT_NE(out.find("unknown answer \"2 block\": type ok\n"), std::string::npos);
    EXPECT_NE(out.find("no open alert [7]\n"), std::string::npos);
    EXPECT_NE(out.find("unknown answer \"12345678901234 allow\""), std::string::npos);
    drain();
    EXPECT_TRUE(recorder.activations.empty());
    EXPECT_EQ(center->deliveredNotifications().size(), 2u);
}

TEST_F(TerminalCenter, RemovedAlertCannotBeAnswered) {
    auto alert = okAlert("B");
    center->deliverNotification(alert);
    center->removeDeliveredNotification(alert);
    EXPECT_FALSE(center->isDelivered("B"));
    type("1 ok\n");
    ASSERT_TRUE(waitForScreen("no open alert [1]\n"));
    // Removal by the program prints this closing line too. It comes before the reply awaited
    // above, so it is already in shown.
    EXPECT_NE(shown.find("[1] closed\n"), std::string::npos);
}

TEST_F(TerminalCenter, AlertTheDelegateHidesIsDeliveredButNotPrinted) {
    recorder.present = false;
    center->deliverNotification(activationAlert("A", "zoom"));
    // An empty result means nothing was printed for the whole settle time, although the alert is
    // listed and the delegate was told of it.
    EXPECT_EQ(readScreen(), "");
    EXPECT_TRUE(center->isDelivered("A"));
    EXPECT_EQ(recorder.deliveredIds, std::vector<std::string>{"A"});
}
