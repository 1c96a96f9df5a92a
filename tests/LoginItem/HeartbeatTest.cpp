// The heartbeat against a real listener: one connection while the service answers, a bounded
// wait and a fresh connection when it does not.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "LoginItem/Heartbeat.h"
#include "Platform/XPC.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadNames.h"

using namespace std::chrono_literals;

namespace {

// The tests drive a sentrel::Heartbeat through an XPC listener in the same process, with its
// socket under a temporary folder. Each accepted connection gets the one shared Beats object,
// which counts beats and replies only while its answer flag is set. Two counters tell connections
// apart: opened_ rises when the heartbeat asks its factory for one, accepted when the listener
// takes it. The fixture resumes the listener before a test beats, and the test that wants no
// service drops it first.
class Beats : public sentrel::XPCProtocol {
  public:
    void initialize(std::function<void()>) override {}
    void heartBeat(std::function<void(bool)> reply) override {
        ++beats;
        if (answer) reply(true);  // else: never a reply
    }
    void getAudioProcs(std::function<void(sentrel::ProcessList)>) override {}
    void getVideoProcs(bool, std::function<void(sentrel::ProcessList)>) override {}
    void updateVideoStatus(std::uint32_t, std::function<void()>) override {}
    void updateAudioStatus(std::uint32_t, std::function<void()>) override {}
    void whitelistProcess(const std::string&, std::int64_t, std::function<void(bool)>) override {}
    void unWhitelistProcess(const std::string&, std::int64_t, std::function<void(bool)>) override {}
    void killProcess(std::int32_t, std::function<void(bool)>) override {}
    void exit() override {}

    std::atomic<int> beats{0};
    std::atomic<bool> answer{true};
};

class Accept : public platform::xpc::ListenerDelegate {
  public:
    explicit Accept(std::shared_ptr<Beats> object) : object_(std::move(object)) {}
    bool shouldAcceptNewConnection(platform::xpc::Listener&,
                                   const std::shared_ptr<platform::xpc::Connection>& c) override {
        ++accepted;
        // The exported object goes in before resume(), so the first message already finds its
        // receiver.
        c->setExportedObject(object_);
        c->resume();
        return true;
    }
    std::atomic<int> accepted{0};

  private:
    std::shared_ptr<Beats> object_;
};

class HeartbeatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::xpc::ListenError error{};
        listener_ = platform::xpc::Listener::create({dir_.path(), ::getuid(), ::getgid()}, error);
        ASSERT_TRUE(listener_);
        listener_->setDelegate(delegate_);
        listener_->resume();
    }

    sentrel::Heartbeat::ConnectionFactory factory() {
        return [this] {
            // Counted before the connect, so a failed try counts too; the test without a service
            // relies on that.
            ++opened_;
            platform::xpc::ClientOptions options;
            options.socketRoot = dir_.path();
            options.expectedPeerUid = ::getuid();
            options.launchOnDemand = false;
            return platform::xpc::Connection::connectToService("com.kestrova.SentrelXPC", options);
        };
    }

    sentrel::test::TempDir dir_;
    std::shared_ptr<Beats> service_ = std::make_shared<Beats>();
    // Declared after service_, which its initializer reads: members are built in the order they
    // are declared.
    std::shared_ptr<Accept> delegate_ = std::make_shared<Accept>(service_);
    std::unique_ptr<platform::xpc::Listener> listener_;
    std::atomic<int> opened_{0};
};

}  // namespace

TEST_F(HeartbeatTest, BeatsOverOneConnectionWhileTheServiceAnswers) {
    // The first duration bounds the wait for a reply, the second is the pause between beats once
    // started.
    sentrel::Heartbeat heartbeat(factory(), 2s, 0ms);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(heartbeat.beat()) << i;
    EXPECT_EQ(service_->beats, 3);
    EXPECT_EQ(opened_, 1);
    EXPECT_EQ(delegate_->accepted, 1);
}

TEST_F(HeartbeatTest, AMissingReplyEndsTheWaitAndTheNextBeatReconnects) {
    sentrel::Heartbeat heartbeat(factory(), 300ms, 0ms);
    // This beat already opens the connection, so the time measured below is the wait for the reply
    // alone.
    ASSERT_TRUE(heartbeat.beat());

    service_->answer = false;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(heartbeat.beat());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 300ms);
    // Well above 300ms, so a slow machine passes while an unbounded wait still fails.
    EXPECT_LT(waited, 5s);

    service_->answer = true;
    EXPECT_TRUE(heartbeat.beat());
    // The first two beats shared one connection; the unanswered one gave it up, so the third
    // opened the second.
    EXPECT_EQ(opened_, 2);
    EXPECT_EQ(delegate_->accepted, 2);
}

TEST_F(HeartbeatTest, NoServiceMeansNoBeatAndANewTryEachTime) {
    listener_.reset();
    sentrel::Heartbeat heartbeat(factory(), 300ms, 0ms);
    EXPECT_FALSE(heartbeat.beat());
    EXPECT_FALSE(heartbeat.beat());
    EXPECT_EQ(opened_, 2);
}

// Started, it beats on a thread of its own; its end stops it even in the middle of a wait
// for a reply that never comes, and joins that thread.
TEST_F(HeartbeatTest, StartedItBeatsOnItsOwnThreadUntilItsOwnerEndsIt) {
    using sentrel::test::threadsNamed;
    // The end is compared with this count, so other threads of that name do no harm.
    const int before = threadsNamed("heartbeat");
    {
        // With a one-hour bound, an end that sat out the wait would hang the test instead of
        // passing.
        sentrel::Heartbeat heartbeat(factory(), 1h, 10ms);
        heartbeat.start();
        for (int i = 0; i < 500 && service_->beats < 3; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_GE(service_->beats, 3);
        service_->answer = false;
        // heartBeat counts before it looks at answer, so a count above this one belongs to a beat
        // that got no reply.
        const int beats = service_->beats;
        for (int i = 0; i < 500 && service_->beats == beats; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(threadsNamed("heartbeat"), before + 1);
    }
    EXPECT_EQ(threadsNamed("heartbeat"), before);
    EXPECT_EQ(opened_, 1);
}
