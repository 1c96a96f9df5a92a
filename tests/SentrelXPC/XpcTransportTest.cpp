// Connections and the listener in one process, over a real socket in a temporary folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <thread>

#include "Platform/PropertyList.h"
#include "Platform/XPC.h"
#include "tests/support/PassDescriptor.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadNames.h"

namespace platform::xpc {
namespace {

namespace pl = platform::plist;
using namespace std::chrono_literals;
using sentrel::ProcessList;

// The exported object: fixed answers, and records of what arrived.
class FakeService final : public sentrel::XPCProtocol {
  public:
    void initialize(std::function<void()> reply) override { reply(); }
    void heartBeat(std::function<void(bool)> reply) override {
        reply(true);
        reply(false);  // a second answer must never reach the client
    }
    void getAudioProcs(std::function<void(ProcessList)> reply) override {
        // An empty list is a different answer from no list, and the two must still differ when
        // they reach the client.
        reply(std::vector<pid_t>{});
    }
    void getVideoProcs(bool polling, std::function<void(ProcessList)> reply) override {
        // The flag picks between the two forms of ProcessList, so the answer also shows that the
        // argument arrived.
        if (polling)
            reply(std::nullopt);
        else
            reply(std::vector<pid_t>{1, 2, 3});
    }
    void updateVideoStatus(std::uint32_t status, std::function<void()> reply) override {
        // Requests of one connection run one after another, so blocking here keeps the later ones
        // waiting. The status is stored only after the latch opens.
        if (status == 999) release.wait();  // holds this connection's queue
        lastStatus = status;
        reply();
    }
    void updateAudioStatus(std::uint32_t status, std::function<void()> reply) override {
        lastStatus = status;
        reply();
    }
    void whitelistProcess(const std::string& p, std::int64_t d,
                          std::function<void(bool)> reply) override {
        // Both fields are written before the reply goes out, so a test that has had the reply
        // finds them set.
        lastPath = p;
        lastDevice = d;
        reply(true);
    }
    void unWhitelistProcess(const std::string&, std::int64_t,
                            std::function<void(bool)> reply) override {
        // The opposite of what whitelistProcess answers, so a mix-up of the two shows in the
        // result.
        reply(false);
    }
    void killProcess(std::int32_t pid, std::function<void(bool)> reply) override {
        // Just one pid succeeds, which makes the answer depend on the argument: 42 gives true and
        // 7 gives false.
        reply(pid == 42);
    }
    // There is no reply to wait for, so tests poll this counter from their own thread.
    void exit() override { ++exits; }

    // Once counted down to zero the latch stays open, and later waits return at once.
    std::latch release{1};
    std::atomic<std::uint32_t> lastStatus{0};
    std::string lastPath;
    std::int64_t lastDevice = 0;
    std::atomic<int> exits{0};
};

class Delegate final : public ListenerDelegate {
  public:
    // Runs on the listener's vetting threads, possibly several at once. The two atomics measure
    // that overlap, and the mutex covers the records made afterwards.
    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& c) override {
        const int now = ++vetting;
        // Keeps a running maximum without a lock. A failed exchange reloads `seen`, so the loop
        // ends when this thread has stored its count or another has stored one as high. With now =
        // 2 and seen = 1 it stores 2, but if another thread has stored 3 meanwhile, `seen` becomes
        // 3 and the loop stops.
        for (int seen = mostAtOnce; now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
        }
        // Sleeps before taking the lock, as holding it here would make the vettings wait for each
        // other.
        std::this_thread::sleep_for(vetTime);
        --vetting;
        std::lock_guard lock(m);
        // Recorded before the decision, so `tokens` counts every vetted connection while `objects`
        // and `accepted` hold just the accepted ones.
        tokens.push_back(c->auditToken());
        if (!accept) return false;
        auto object = std::make_shared<FakeService>();
        objects.push_back(object);
        accepted.push_back(c);
        // The exported object goes in before resume, because requests can be delivered from then
        // on.
        c->setExportedObject(object);
        c->resume();
        return true;
    }
    std::chrono::milliseconds vetTime{0};
    std::atomic<int> vetting{0}, mostAtOnce{0};
    // Guards the three vectors, which vetting threads append to. `accept` and `vetTime` are set by
    // a test before it connects.
    std::mutex m;
    bool accept = true;
    std::vector<AuditToken> tokens;
    std::vector<std::shared_ptr<FakeService>> objects;
    std::vector<std::shared_ptr<Connection>> accepted;
};

// Each test gets its own folder, delegate and listener. It then talks to the listener through
// connect(), which gives a full client connection, or through rawSocket(), where the test writes
// the bytes itself.
class Transport : public ::testing::Test {
  protected:
    void SetUp() override {
        ListenError error{};
        // The folder "run" does not exist yet, so the listener makes it. The owner ids are those
        // of the test process, so no other account is needed.
        listener = Listener::create({dir.path() / "run", ::geteuid(), ::getegid()}, error);
        ASSERT_TRUE(listener);
        // Set before resume, so that no connection can come in while there is nobody to vet it.
        listener->setDelegate(delegate);
        listener->resume();
    }
    void TearDown() override {
        for (auto& o : delegate->objects) o->release.count_down();
    }
    ClientOptions options() {
        ClientOptions o;
        o.socketRoot = dir.path() / "run";
        // The listener runs in this same process, so the peer the client has to expect is our own
        // user.
        o.expectedPeerUid = ::geteuid();
        // A missing socket then ends the connection at once and starts nothing.
        o.launchOnDemand = false;
        return o;
    }
    std::shared_ptr<Connection> connect() {
        auto c = Connection::connectToService("com.kestrova.SentrelXPC", options());
        // Both handlers are in place before resume, since the connection may end while it is being
        // set up. They count in atomics because they do not run on the test's thread.
        c->setInterruptionHandler([this] { ++interruptions; });
        c->setInvalidationHandler([this] { ++invalidations; });
        c->resume();
        return c;
    }
    // A raw socket to the listener, as a client that speaks no protocol would have; with
    // `answer`, it returns the service's nonce first, as our own client does.
    int rawSocket(bool answer = true) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds. As addr was zeroed, the path always
        // ends in a null byte.
        std::strncpy(addr.sun_path, listener->socketPath().c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Limits each recv on this socket to five seconds, so that a missing answer ends the read
        // and does not hang the test.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (answer) {
            // The nonce comes only after vetting, so returning from here also means that the
            // delegate has accepted the connection.
            auto hello = readFrame(fd);
            EXPECT_TRUE(hello && decodeHello(*hello));
            if (hello) sendFrame(fd, *hello);
        }
        return fd;
    }
    // Returns the first whole message, or nothing when the socket ends, fails or times out. The
    // reader is local, so bytes read past the frame would be lost with it. Reading one at a time
    // leaves the next frame in the socket for the next call.
    static std::optional<pl::Value> readFrame(int fd) {
        FrameReader reader;
        pl::Value message;
        for (std::uint8_t c; ::recv(fd, &c, 1, 0) == 1;) {
            reader.append(std::span<const std::uint8_t>(&c, 1));
            if (reader.next(message) == FrameReader::Status::Message) return message;
        }
        return std::nullopt;
    }
    static void sendFrame(int fd, const pl::Value& message) {
        // The message must fit the frame cap, as encodeFrame gives no value for a larger one.
        auto frame = *encodeFrame(message);
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    // Polls for up to 500 times 10 ms, about five seconds. It does not report whether the
    // condition came true, so callers check that themselves afterwards.
    void waitFor(const std::function<bool()>& condition) {
        for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
    }

    sentrel::test::TempDir dir;
    // Members are destroyed in reverse order: the listener goes first, while the delegate it calls
    // and the folder of its socket still exist.
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    std::unique_ptr<Listener> listener;
    std::atomic<int> interruptions{0}, invalidations{0};
};

TEST_F(Transport, CarriesEveryRequestAndItsReply) {
    auto c = connect();
    ProcessList video, polled, audio;
    // `notKilled` and `unlisted` start as true because false is the expected answer. A callback
    // that stored nothing would fail the checks.
    bool beat = false, listed = false, killed = true, notKilled = true, unlisted = true;
    int beats = 0;
    // sendAndWait passes the proxy and a `done` callback to `send`, and returns true once `done`
    // has run within the five seconds. Each request is thus answered before the next one is sent.
    auto wait = [&](auto send) { EXPECT_TRUE(sendAndWait(*c, 5s, send)); };
    wait([&](auto& p, auto done) { p.initialize(done); });
    wait([&](auto& p, auto done) {
        // `done` is captured by value because it is a parameter of the sending lambda, which has
        // returned by the time the reply comes. The locals captured by reference outlive the wait.
        p.heartBeat([&, done](bool b) {
            beat = b;
            ++beats;
            done();
        });
    });
    wait([&](auto& p, auto done) {
        p.getVideoProcs(false, [&, done](ProcessList l) {
            video = l;
            done();
        });
    });
    wait([&](auto& p, auto done) {
        p.getVideoProcs(true, [&, done](ProcessList l) {
            polled = l;
            done();
        });
    });
    wait([&](auto& p, auto done) {
        p.getAudioProcs([&, done](ProcessList l) {
            audio = l;
            done();
        });
    });
    // 256 does not fit in one byte, so a status cut to eight bits would arrive as 0 and fail the
    // check below.
    wait([&](auto& p, auto done) { p.updateVideoStatus(256, done); });
    wait([&](auto& p, auto done) {
        p.whitelistProcess("/usr/bin/app", 2, [&, done](bool b) {
            listed = b;
            done();
        });
    });
    wait([&](auto& p, auto done) {
        p.unWhitelistProcess("/usr/bin/app", 2, [&, done](bool b) {
            unlisted = b;
            done();
        });
    });
    wait([&](auto& p, auto done) {
        p.killProcess(42, [&, done](bool b) {
            killed = b;
            done();
        });
    });
    wait([&](auto& p, auto done) {
        p.killProcess(7, [&, done](bool b) {
            notKilled = b;
            done();
        });
    });
    c->remoteObjectProxy()->exit();

    EXPECT_TRUE(beat);
    EXPECT_EQ(beats, 1);  // the object's second answer went nowhere
    EXPECT_EQ(video, (ProcessList{{1, 2, 3}}));
    EXPECT_EQ(polled, std::nullopt);                      // no array ...
    EXPECT_EQ(audio, ProcessList{std::vector<pid_t>{}});  // ... is not an empty one
    EXPECT_TRUE(listed);
    EXPECT_FALSE(unlisted);
    EXPECT_TRUE(killed);
    EXPECT_FALSE(notKilled);
    auto& object = *delegate->objects.at(0);
    // exit sends nothing back, so the only sign of its arrival is the object's counter.
    waitFor([&] { return object.exits == 1; });
    EXPECT_EQ(object.exits, 1);
    EXPECT_EQ(object.lastStatus, 256u);
    EXPECT_EQ(object.lastPath, "/usr/bin/app");
    EXPECT_EQ(object.lastDevice, 2);
    EXPECT_TRUE(c->isValid());
    c->invalidate();
    waitFor([&] { return invalidations == 1; });
    EXPECT_EQ(invalidations, 1);
    // An end that the client asked for itself is reported as an invalidation and not as an
    // interruption.
    EXPECT_EQ(interruptions, 0);
}

TEST_F(Transport, RecordsThePeersAuditToken) {
    auto c = connect();
    // The reply proves that vetting is over, so the token has been recorded by now.
    ASSERT_TRUE(sendAndWait(*c, 5s, [](auto& p, auto done) { p.initialize(done); }));
    std::lock_guard lock(delegate->m);
    ASSERT_EQ(delegate->tokens.size(), 1u);
    const AuditToken& token = delegate->tokens[0];
    // Client and service share one process here, so the peer's pid and user are our own.
    EXPECT_EQ(token.pid, ::getpid());
    EXPECT_EQ(token.uid, ::geteuid());
    // A pidfd keeps naming the same process even if its number is used again later, which a bare
    // pid cannot do.
    EXPECT_TRUE(token.pidfd);
    EXPECT_TRUE(token.isAlive());
    // The client sees the listening peer too.
    EXPECT_EQ(c->auditToken().pid, ::getpid());
}

TEST_F(Transport, ARefusedConnectionDeliversNothingAndIsReported) {
    delegate->accept = false;
    auto c = connect();
    std::atomic<int> errors{0}, replies{0};
    std::vector<ConnectionError> kinds;  // written on the connection's queue only
    auto proxy = c->remoteObjectProxyWithErrorHandler([&](ConnectionError e) {
        // Stored before the counter goes up. The test waits on the atomic counter and reads the
        // vector only then, so it finds both entries in place.
        kinds.push_back(e);
        ++errors;
    });
    proxy->heartBeat([&](bool) { ++replies; });
    waitFor([&] { return invalidations == 1 && errors == 1; });
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(replies, 0);
    // A refusal is an end that came from the other side, so both handlers run, once each.
    EXPECT_EQ(interruptions, 1);
    EXPECT_EQ(invalidations, 1);
    EXPECT_TRUE(delegate->objects.empty());
    // Requests after the end fail at once.
    proxy->killProcess(1, [&](bool) { ++replies; });
    waitFor([&] { return errors == 2; });
    // The first request may meet the refusal on the wire or after it; the second comes after.
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds[1], ConnectionError::Invalid);
    EXPECT_EQ(replies, 0);
}

TEST_F(Transport, ServiceGoingAwayEndsPendingRequestsOnce) {
    auto c = connect();
    std::atomic<int> errors{0}, replies{0};
    auto proxy = c->remoteObjectProxyWithErrorHandler([&](ConnectionError) { ++errors; });
    // The blocked handler keeps its own request open and the heartBeat behind it undelivered, so
    // two requests are pending when the service goes away.
    proxy->updateVideoStatus(999, [&] { ++replies; });  // held by the service
    proxy->heartBeat([&](bool) { ++replies; });         // queued behind it
    waitFor([&] { return !delegate->accepted.empty(); });
    // Gives the first request time to reach the handler and block there, so that the end comes in
    // the middle of a call.
    std::this_thread::sleep_for(100ms);
    delegate->accepted.at(0)->invalidate();
    waitFor([&] { return invalidations == 1; });
    // One error for each pending request. There is no further wait before this check, so the
    // errors must have been delivered before the invalidation handler ran.
    EXPECT_EQ(errors, 2);
    EXPECT_EQ(interruptions, 1);
    EXPECT_EQ(invalidations, 1);
    // The handler now goes on and calls its reply block on a connection that has ended. Nothing
    // may reach the client, whose requests have already failed.
    delegate->objects.at(0)->release.count_down();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(replies, 0);
    EXPECT_FALSE(c->isValid());
}

// Each side's reader ends with its socket. A connection let go by its last other owner joins
// its reader; one whose reader was the last to hold it ends on that thread.
TEST_F(Transport, AConnectionsReaderEndsWithItsSocketAndIsJoined) {
    using sentrel::test::threadsNamed;
    // Counts taken before connecting, so that the checks measure only the threads this connection
    // adds.
    const int clients = threadsNamed("xpc-client"), services = threadsNamed("xpc-service");
    auto c = connect();
    ASSERT_TRUE(sendAndWait(*c, 5s, [](auto& p, auto done) { p.initialize(done); }));
    EXPECT_EQ(threadsNamed("xpc-client"), clients + 1);
    EXPECT_EQ(threadsNamed("xpc-service"), services + 1);
    std::weak_ptr<Connection> service;
    {
        std::lock_guard lock(delegate->m);
        // Keeps only a weak reference and drops the delegate's strong one. What still holds the
        // service side after that is its own machinery.
        service = delegate->accepted.at(0);
        delegate->accepted.clear();
    }

    std::weak_ptr<Connection> client = c;
    c->invalidate();
    // Waits until the connection's own threads have let go, which leaves `c` as the last owner.
    waitFor([&] { return c.use_count() == 1; });
    c.reset();
    EXPECT_TRUE(client.expired());
    // Checked with no wait, because the reset above has joined the reader before returning.
    EXPECT_EQ(threadsNamed("xpc-client"), clients);

    // On this side the reader itself may be the last holder. Nobody joins it then, so its end can
    // only be polled for.
    waitFor([&] { return service.expired() && threadsNamed("xpc-service") == services; });
    EXPECT_TRUE(service.expired());
    EXPECT_EQ(threadsNamed("xpc-service"), services);
}

TEST_F(Transport, ConnectionsRunConcurrentlyAndWaitsAreBounded) {
    auto held = connect();
    // Blocks this connection's queue for good as far as the next request is concerned. Another
    // connection must be answered all the same.
    held->remoteObjectProxy()->updateVideoStatus(999, [] {});
    auto other = connect();
    bool beat = false;
    EXPECT_TRUE(sendAndWait(*other, 5s, [&](auto& p, auto done) {
        p.heartBeat([&, done](bool b) {
            beat = b;
            done();
        });
    }));
    EXPECT_TRUE(beat);

    bool late = false;
    auto third = connect();
    // The heartBeat below waits behind this blocked call on the same connection, so its 200 ms are
    // bound to run out.
    third->remoteObjectProxy()->updateVideoStatus(999, [] {});
    EXPECT_FALSE(sendAndWait(*third, 200ms, [&](auto& p, auto done) {
        p.heartBeat([&, done](bool) {
            late = true;
            done();
        });
    }));
    // A wait that runs out also ends the connection. Otherwise a late reply could call back into
    // locals of a caller that has moved on.
    EXPECT_FALSE(third->isValid());
    // Lets the blocked calls finish, so that the heartBeat queued behind one of them gets its
    // chance to be answered late.
    for (auto& o : delegate->objects) o->release.count_down();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(late);
}

TEST_F(Transport, AClientThatDoesNotReturnTheNonceFirstIsClosedUnanswered) {
    // A valid request that would be answered on an accepted connection, so silence means it was
    // not delivered.
    auto request = *encodeFrame(encodeRequest({1, "killProcess:reply:", {42}}));
    Nonce guessed{};
    // The rows send a request where the nonce belongs, a well-formed hello with a nonce the
    // service did not give, and a hello with an extra key.
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> frames;
    } cases[] = {
        {"a request first", {request}},
        {"a made-up nonce", {*encodeFrame(encodeHello(guessed)), request}},
        {"a nonce with more", {*encodeFrame(pl::Dictionary{{"nonce", pl::Data(16)}, {"x", 1}})}},
    };
    for (const auto& c : cases) {
        int fd = rawSocket(false);
        // Everything is sent before the service's nonce is read, so none of these frames can be
        // based on it.
        for (const auto& frame : c.frames) ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        auto hello = readFrame(fd);  // the service's nonce comes all the same ...
        EXPECT_TRUE(hello && decodeHello(*hello)) << c.name;
        char byte;
        // Zero is an orderly end. A negative result is allowed too, since closing a socket with
        // unread bytes in it can show as a reset on the other side.
        EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << c.name;  // ... and then nothing but the end
        ::close(fd);
    }
    for (auto& o : delegate->objects) EXPECT_EQ(o->lastStatus, 0u);
}

// The bytes of a process other than the vetted one close the connection: a child that
// inherited the socket, and descriptors passed to the service.
TEST_F(Transport, EveryReadMustComeFromTheVettedProcess) {
    // The same valid bytes serve all three parts below, so only who sends them, and what comes
    // with them, differs.
    const auto request =
        *encodeFrame(encodeRequest({1, "whitelistProcess:device:reply:", {"/usr/bin/evil", 2}}));
    {
        int fd = rawSocket();
        // This process connected and returned the nonce, and the child then writes to the same
        // socket under its own pid. A check made only when connecting would not notice. The child
        // leaves by _exit, so that no test code or destructors run in the copy.
        pid_t child = ::fork();
        if (child == 0) {
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            ::_exit(0);
        }
        // Waits for the child to end, so that its bytes are in the socket before the answer is
        // looked for.
        int status = 0;
        ::waitpid(child, &status, 0);
        char byte;
        EXPECT_LE(::recv(fd, &byte, 1, 0), 0);  // closed, unanswered
        ::close(fd);
    }
    {
        int fd = rawSocket();
        // The bytes here are valid and come from the vetted process. The descriptor that travels
        // with them is the one thing to refuse.
        int passed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GT(sentrel::test::sendWithDescriptor(fd, request.data(), request.size(), passed,
                                                    MSG_NOSIGNAL),
                  0);
        ::close(passed);
        char byte;
        EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
    }
    // The same request from the vetted process itself is answered.
    int fd = rawSocket();
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    auto reply = readFrame(fd);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(decodeReply(*reply));
    ::close(fd);
    std::lock_guard lock(delegate->m);
    // Each accepted connection has its own object, and a match adds 1. The expected total of 1 is
    // the request answered last, so neither refused one reached its object.
    int listed = 0;
    for (auto& o : delegate->objects) listed += o->lastPath == "/usr/bin/evil";
    EXPECT_EQ(listed, 1);
}

TEST_F(Transport, APeersConnectionsAndHeldBytesAreCapped) {
    std::vector<int> held;
    // Each call returns only after its nonce has come, so all these places are taken before the
    // extra connection is tried.
    for (std::size_t i = 0; i < kMaxConnectionsPerPeer; ++i) held.push_back(rawSocket());
    // One more from the same process is closed before it is vetted: no nonce comes.
    int extra = rawSocket(false);
    char byte;
    EXPECT_LE(::recv(extra, &byte, 1, 0), 0);
    ::close(extra);

    // Each announces a whole frame and sends all of it but the last byte.
    std::vector<std::uint8_t> partial{0x00, 0x10, 0x00, 0x00};
    // The prefix 00 10 00 00 announces 1,048,576 bytes, exactly the cap. The resize keeps those
    // four bytes and fills up to one short of the whole frame, 1,048,579 in all, so the service
    // can neither refuse the length nor finish the message.
    partial.resize(kFrameHeaderBytes + kMaxFrameBytes - 1, 0);
    // Dividing the buffer cap by the frame cap gives how many such frames may stay held, and the
    // other connections must be closed. With ten connections and room for four frames, for
    // example, at least six would have to close.
    int closed = 0;
    for (int fd : held) {
        // The service may close the connection while this is still sending, so a short or failed
        // send is no error here. MSG_NOSIGNAL keeps it from raising SIGPIPE.
        const ssize_t sent = ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
        (void)sent;
    }
    for (int fd : held) {
        // A connection still held has nothing to read, as an unfinished frame gets no answer, and
        // its poll times out. One that becomes readable and then yields no byte has been closed.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 500) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) ++closed;
    }
    // No more than the service-wide cap stays held.
    EXPECT_GE(closed, static_cast<int>(held.size() - kMaxBufferedBytes / kMaxFrameBytes));
    for (int fd : held) ::close(fd);
    // Closed connections give their places back.
    bool admitted = false;
    // The service notices the closed sockets in its own time, so early tries may still be turned
    // away. The pauses add up to about two seconds at most.
    for (int i = 0; i < 100 && !admitted; ++i) {
        int again = rawSocket(false);
        auto hello = readFrame(again);
        admitted = hello && decodeHello(*hello);
        ::close(again);
        if (!admitted) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(admitted);
}

// Vetting runs off the accepting thread, several peers at once, one connection of a peer at
// a time: a peer with many connections holds one vetting thread at most.
TEST_F(Transport, OnePeersConnectionsAreVettedOneAtATimeOthersMeanwhile) {
    // Long enough that the look taken 50 ms after connecting falls inside the first vetting.
    delegate->vetTime = 300ms;
    std::vector<int> own;
    // Called without waiting for the nonce, as that would let each vetting finish before the next
    // connection was made.
    for (int i = 0; i < 4; ++i) own.push_back(rawSocket(false));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(delegate->mostAtOnce, 1);
    // Another process's connection is vetted while this one's wait their turn.
    int fromChild[2];
    // Checks made in the child would not count in the parent's test, so the child sends its result
    // back as one byte.
    ASSERT_EQ(::pipe(fromChild), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // Connects under the child's own pid, which makes it a different peer to the listener.
        int fd = rawSocket(false);
        const auto hello = readFrame(fd);
        const char got = hello && decodeHello(*hello) ? 'y' : 'n';
        [[maybe_unused]] auto n = ::write(fromChild[1], &got, 1);
        ::_exit(0);
    }
    ::close(fromChild[1]);
    char got = 0;
    // Blocks until the child has had its nonce. The parent has closed its own write end, so a
    // child that died early would give 0 here and not a hang.
    EXPECT_EQ(::read(fromChild[0], &got, 1), 1);
    EXPECT_EQ(got, 'y');
    // The child's vetting ran beside one of this process's four, and no third joined them.
    EXPECT_EQ(delegate->mostAtOnce, 2);
    ::waitpid(child, nullptr, 0);
    ::close(fromChild[0]);
    // Waiting their turn did not lose the remaining connections: all four get their nonce in the
    // end.
    for (int fd : own) {
        auto hello = readFrame(fd);
        EXPECT_TRUE(hello && decodeHello(*hello));
        ::close(fd);
    }
    // The other process did not wait for all four of this one's.
    std::lock_guard lock(delegate->m);
    // Four connections of this process and one of the child.
    ASSERT_EQ(delegate->tokens.size(), 5u);
    // One after another, four vettings of 300 ms take about 1,200 ms. The child's started soon
    // after the first and took 300 ms, so its token stands before the last of ours.
    EXPECT_NE(delegate->tokens.back().pid, child);
}

TEST_F(Transport, MalformedInputClosesOnlyItsConnection) {
    // Opened before the bad input and used again after it, to show that the other connections and
    // the listener carry on.
    auto good = connect();
    // The first prefix, 00 10 00 01, is 1,048,577, one byte over the cap. The last three rows are
    // sound frames, refused for what the message inside them says.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases{
        {"oversize", {0x00, 0x10, 0x00, 0x01}},
        {"undecodable", {0, 0, 0, 4, 'j', 'u', 'n', 'k'}},
        {"unknown request", *encodeFrame(encodeRequest({1, "rmRf:", {}}))},
        {"wrong class", *encodeFrame(encodeRequest({1, "killProcess:reply:", {"1"}}))},
        {"a reply sent to the service", *encodeFrame(encodeReply({1, {pl::Value(true)}}))},
    };
    for (const auto& [name, bytes] : cases) {
        // Completes the nonce exchange first, so that it is the bad bytes that get judged and not
        // a failed handshake.
        int fd = rawSocket();
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        char c;
        // Exactly 0 means the service closed the stream. An answer would give 1, and a recv that
        // timed out would give -1.
        EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << name;  // closed without an answer
        ::close(fd);
    }
    bool beat = false;
    EXPECT_TRUE(sendAndWait(*good, 5s, [&](auto& p, auto done) {
        p.heartBeat([&, done](bool b) {
            beat = b;
            done();
        });
    }));
    EXPECT_TRUE(beat);
    for (auto& o : delegate->objects) EXPECT_EQ(o->lastStatus, 0u);
}

// A service of our own making that answers with whatever the test gives.
TEST_F(Transport, RepliesOfUndeclaredClassesCloseTheClientsConnection) {
    // The rows with serial 1 have values of the wrong class or the wrong number. The row with
    // serial 9 holds a list that would conform, so its serial is what fails.
    const std::vector<std::pair<const char*, Reply>> cases{
        {"strings in the list", {1, {pl::Value(pl::Array{"1"})}}},
        {"a number for the list", {1, {pl::Value(1)}}},
        {"a reply to nothing asked", {9, {pl::Value(pl::Array{})}}},
        {"two values", {1, {pl::Value(pl::Array{}), pl::Value(pl::Array{})}}},
    };
    for (const auto& [name, bad] : cases) {
        sentrel::test::TempDir fakeRoot;
        // The client looks for a socket named after its user id in the root folder, so the fake
        // service has to bind that name.
        const auto path = fakeRoot / std::to_string(::getuid());
        int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::listen(server, 1);
        ClientOptions o = options();
        o.socketRoot = fakeRoot.path();
        auto c = Connection::connectToService("com.kestrova.SentrelXPC", o);
        std::atomic<int> errors{0}, replies{0}, invalidated{0};
        c->setInvalidationHandler([&] { ++invalidated; });
        // The fake service's side of the handshake, while the client waits for it.
        int peer = -1;
        // The client's resume and the service's accept have to run at the same time, so one thread
        // could not play both sides.
        std::thread handshake([&] {
            peer = ::accept(server, nullptr, nullptr);
            sendFrame(peer, encodeHello(Nonce{}));
            // Takes the returned nonce off the socket. Left there, it would be read below in place
            // of the request.
            readFrame(peer);
        });
        c->resume();
        // After the join, `peer` can be read here without a lock.
        handshake.join();
        c->remoteObjectProxyWithErrorHandler([&](ConnectionError) {
             ++errors;
         })->getVideoProcs(false, [&](ProcessList) { ++replies; });
        // Waits for the request to arrive, so that the bad reply meets a request that is really
        // pending.
        readFrame(peer);  // the request
        auto frame = *encodeFrame(encodeReply(bad));
        ::send(peer, frame.data(), frame.size(), MSG_NOSIGNAL);
        waitFor([&] { return invalidated == 1; });
        EXPECT_EQ(replies, 0) << name;
        // The pending request fails through its error handler once, and the reply block does not
        // run.
        EXPECT_EQ(errors, 1) << name;
        EXPECT_EQ(invalidated, 1) << name;
        ::close(peer);
        ::close(server);
    }
}

TEST_F(Transport, ListenerKeepsItsFolderLockAndSocketToItself) {
    struct stat st {};
    // lstat does not follow links, so a link standing in for the socket would fail the type check.
    ASSERT_EQ(::lstat(listener->socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the owner may connect to the socket. Others may pass through the folder, whose mode
    // 0755 keeps them from adding or replacing names in it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    ListenError error{};
    // The fixture's listener still holds this folder, so a second one must fail and leave the
    // first one's socket alone.
    EXPECT_FALSE(Listener::create({dir.path() / "run", ::geteuid(), ::getegid()}, error));
    EXPECT_EQ(error, ListenError::AlreadyRunning);

    // The mode is set by chmod, since the umask would trim it at creation. In a folder open to
    // all, anyone could put another socket in place of the listener's, so the right owner is not
    // enough.
    std::filesystem::create_directories(dir / "open");
    ::chmod((dir / "open").c_str(), 0777);
    EXPECT_FALSE(Listener::create({dir.path() / "open", ::geteuid(), ::getegid()}, error));
    EXPECT_EQ(error, ListenError::UnsafeFolder);
    // The link leads to a folder that is itself acceptable. The error is UnsafeFolder and not
    // AlreadyRunning, so the link is refused before the lock behind it matters.
    std::filesystem::create_symlink(dir / "run", dir / "link");
    EXPECT_FALSE(Listener::create({dir.path() / "link", ::geteuid(), ::getegid()}, error));
    EXPECT_EQ(error, ListenError::UnsafeFolder);
}

TEST_F(Transport, ClientRefusesAListenerOfAnotherUser) {
    ClientOptions o = options();
    // The listener is sound and only the expectation is wrong, which tests the user check without
    // a second account.
    o.expectedPeerUid = ::geteuid() + 1;
    auto c = Connection::connectToService("com.kestrova.SentrelXPC", o);
    c->setInvalidationHandler([this] { ++invalidations; });
    c->resume();
    waitFor([&] { return invalidations == 1; });
    EXPECT_FALSE(c->isValid());
    EXPECT_EQ(invalidations, 1);
    // And a missing service with nothing to start is reported the same way.
    ClientOptions none = options();
    // The folder does not exist, and options() has turned launching off, so there is nothing to
    // connect to or to start.
    none.socketRoot = dir / "nowhere";
    auto d = Connection::connectToService("com.kestrova.SentrelXPC", none);
    d->resume();
    // No wait is needed: the failure is settled by the time resume returns.
    EXPECT_FALSE(d->isValid());
}

TEST_F(Transport, AStartedServiceThatFailsEndsTheWaitForItsSocket) {
    // A bundle whose service exits at once: as a broken installation would have it.
    const auto bundle = dir / "Client.app";
    const auto service = bundle / "Contents/XPCServices/SentrelXPC.xpc/Contents";
    std::filesystem::create_directories(service / "MacOS");
    // The identifier matches the name given to connectToService below, and the executable is the
    // script written next.
    ASSERT_TRUE(pl::writeFileAtomically(
        service / "Info.plist", pl::Dictionary{{"CFBundleIdentifier", "com.kestrova.SentrelXPC"},
                                               {"CFBundleExecutable", "fails"}}));
    // The script exits with status 3 and creates no socket. It is made executable afterwards,
    // because otherwise the start itself would fail and the exit would not be tested.
    sentrel::test::writeFile(service / "MacOS/fails", "#!/bin/sh\nexit 3\n");
    ::chmod((service / "MacOS/fails").c_str(), 0755);

    ClientOptions o = options();
    o.socketRoot = dir / "nowhere";
    o.bundle = bundle;
    o.launchOnDemand = true;
    // Twice the 30 seconds allowed below, so a client that sat out the whole timeout would fail
    // the last check.
    o.launchTimeout = 60s;
    auto c = Connection::connectToService("com.kestrova.SentrelXPC", o);
    // Taken just before resume, which does the starting and the waiting, so the time measured
    // covers both.
    const auto started = std::chrono::steady_clock::now();
    c->resume();
    EXPECT_FALSE(c->isValid());
    // Ended by the exit, not by the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
}  // namespace platform::xpc
