// A stand-in service process on the real transport, for the agent's tests: it answers the
// start-up and status requests at once and exits in the middle of a process query, as a
// crashing service would.
//     monitor_service_stub <socket folder>

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "Platform/XPC.h"

namespace {

// Each reply runs inside the call itself, before the method returns, so a client gets its answer
// to initialize, heartBeat and the status updates without a wait. The two process queries drop
// their reply and end the whole process, so the client sees a broken connection instead of an
// answer.
class DyingService final : public sentrel::XPCProtocol {
  public:
    void initialize(std::function<void()> reply) override { reply(); }
    void heartBeat(std::function<void(bool)> reply) override { reply(true); }
    void getAudioProcs(std::function<void(sentrel::ProcessList)>) override { die(); }
    void getVideoProcs(bool, std::function<void(sentrel::ProcessList)>) override { die(); }
    void updateVideoStatus(std::uint32_t, std::function<void()> reply) override { reply(); }
    void updateAudioStatus(std::uint32_t, std::function<void()> reply) override { reply(); }
    void whitelistProcess(const std::string&, std::int64_t,
                          std::function<void(bool)> reply) override {
        reply(false);
    }
    void unWhitelistProcess(const std::string&, std::int64_t,
                            std::function<void(bool)> reply) override {
        reply(false);
    }
    void killProcess(std::int32_t, std::function<void(bool)> reply) override { reply(false); }
    void exit() override { ::_exit(0); }

  private:
    // The 100 ms sleep keeps the query open for a while before the process ends. _exit skips
    // destructors and exit handlers, as a crash would. MonitorServiceTest checks for code 3, which
    // differs from the 0 of exit(), so the two files must agree on it.
    [[noreturn]] static void die() {
        ::usleep(100 * 1000);  // well into the query
        ::_exit(3);
    }
};

class AcceptAll final : public platform::xpc::ListenerDelegate {
  public:
    bool shouldAcceptNewConnection(
        platform::xpc::Listener&,
        const std::shared_ptr<platform::xpc::Connection>& connection) override {
        // The object is exported before resume(), so it is in place when the first request comes
        // in.
        connection->setExportedObject(std::make_shared<DyingService>());
        connection->resume();
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <socket folder>\n", argv[0]);
        return 2;
    }
    platform::xpc::ListenerOptions options;
    options.socketRoot = argv[1];
    options.uid = ::getuid();
    options.gid = ::getgid();
    platform::xpc::ListenError error;
    auto listener = platform::xpc::Listener::create(options, error);
    if (!listener) {
        std::fprintf(stderr, "cannot listen in %s\n", argv[1]);
        return 1;
    }
    listener->setDelegate(std::make_shared<AcceptAll>());
    listener->resume();
    // pause() returns after a handled signal, hence the loop. It keeps main, and with it the
    // listener, alive until a request or a signal ends the process.
    for (;;) ::pause();
}
