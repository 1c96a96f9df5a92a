// A client of the service for the tests, never shipped: sends the requests named on its
// command line over one connection, in order, and prints each reply.
//
//   sentrel-test-client <socket-root> <bundle> <request> [arguments] ...
//
// A first "wait <ms>" waits before connecting. Requests: initialize, heartBeat, getAudioProcs,
// getVideoProcs <0|1>, updateVideoStatus <n>, updateAudioStatus <n>, whitelist <path> <device>,
// unwhitelist <path> <device>, kill <pid>, exit, sleep <ms>, and raw <kind> which, on a socket
// of its own, returns the service's nonce and then sends one malformed frame (oversize,
// undecodable, unknown, wrongclass) and prints whether the service closed it ("closed") or
// answered ("answered").
// Output: "pid <own pid>", then "<request>: <reply>" per request, "<request>: no reply" when
// the connection broke first.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Platform/XPC.h"

namespace {

using sentrel::ProcessList;

std::string text(const ProcessList& list) {
    if (!list) return "none";
    std::string out = "(";
    for (std::size_t i = 0; i < list->size(); ++i)
        out += (i ? " " : "") + std::to_string((*list)[i]);
    return out + ")";
}

// Sends one malformed frame the way a broken or hostile client would.
std::string sendRaw(const std::filesystem::path& socketPath, const std::string& kind) {
    namespace xpc = platform::xpc;
    namespace plist = platform::plist;
    std::vector<std::uint8_t> frame;
    if (kind == "oversize") {
        frame = {0x00, 0x10, 0x00, 0x01};  // just over 1 MiB announced
        frame.resize(4 + 4096, 0);
    } else if (kind == "undecodable") {
        frame = {0, 0, 0, 8, 'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    } else {
        platform::plist::Array args;
        std::string selector = "killProcess:reply:";
        if (kind == "unknown")
            selector = "rmRf:";
        else
            args.emplace_back("not a number");
        frame = *xpc::encodeFrame(xpc::encodeRequest({1, selector, args}));
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "no socket";
    // The nonce frame, as the service sends it first; returned as it came.
    xpc::FrameReader reader;
    plist::Value hello;
    std::vector<std::uint8_t> bytes;
    for (;;) {
        std::uint8_t c;
        if (::recv(fd, &c, 1, 0) != 1) return "no nonce";
        bytes.push_back(c);
        reader.append(std::span<const std::uint8_t>(&c, 1));
        if (reader.next(hello) == xpc::FrameReader::Status::Message) break;
    }
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    std::string result = "open";
    if (::poll(&p, 1, 5000) == 1) {
        char c;
        result = ::recv(fd, &c, 1, 0) <= 0 ? "closed" : "answered";
    }
    ::close(fd);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sentrel-test-client <socket-root> <bundle> <request>...\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("pid %d\n", static_cast<int>(::getpid()));
    platform::xpc::ClientOptions options;
    options.socketRoot = argv[1];
    options.bundle = std::filesystem::path(argv[2]);
    options.launchTimeout = std::chrono::milliseconds(15000);
    int first = 3;
    if (argc > 4 && std::string(argv[3]) == "wait") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[4])));
        first = 5;
    }
    auto connection =
        platform::xpc::Connection::connectToService("com.kestrova.SentrelXPC", options);
    connection->resume();

    const auto timeout = std::chrono::milliseconds(20000);
    for (int i = first; i < argc; ++i) {
        const std::string request = argv[i];
        auto arg = [&](int n) -> std::string { return i + n < argc ? argv[i + n] : ""; };
        std::string reply;
        auto boolean = [&](std::function<void()> done) {
            return [&reply, done](bool b) {
                reply = b ? "YES" : "NO";
                done();
            };
        };
        auto list = [&](std::function<void()> done) {
            return [&reply, done](ProcessList l) {
                reply = text(l);
                done();
            };
        };
        auto none = [&](std::function<void()> done) {
            return [&reply, done] {
                reply = "done";
                done();
            };
        };
        bool ok = true;
        if (request == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg(1).c_str())));
            ++i;
            continue;
        } else if (request == "raw") {
            const auto path = options.socketRoot / std::to_string(::getuid());
            std::printf("raw %s: %s\n", arg(1).c_str(), sendRaw(path, arg(1)).c_str());
            ++i;
            continue;
        } else if (request == "exit") {
            connection->remoteObjectProxy()->exit();
            std::printf("exit: sent\n");
            continue;
        }
        ok = platform::xpc::sendAndWait(*connection, timeout, [&](auto& proxy, auto done) {
            if (request == "initialize")
                proxy.initialize(none(done));
            else if (request == "heartBeat")
                proxy.heartBeat(boolean(done));
            else if (request == "getAudioProcs")
                proxy.getAudioProcs(list(done));
            else if (request == "getVideoProcs")
                proxy.getVideoProcs(arg(1) == "1", list(done));
            else if (request == "updateVideoStatus")
                proxy.updateVideoStatus(std::strtoul(arg(1).c_str(), nullptr, 10), none(done));
            else if (request == "updateAudioStatus")
                proxy.updateAudioStatus(std::strtoul(arg(1).c_str(), nullptr, 10), none(done));
            else if (request == "whitelist")
                proxy.whitelistProcess(arg(1), std::atoll(arg(2).c_str()), boolean(done));
            else if (request == "unwhitelist")
                proxy.unWhitelistProcess(arg(1), std::atoll(arg(2).c_str()), boolean(done));
            else if (request == "kill")
                proxy.killProcess(std::atoi(arg(1).c_str()), boolean(done));
        });
        if (request == "getVideoProcs" || request == "updateVideoStatus" ||
            request == "updateAudioStatus" || request == "kill") {
            i += 1;
        } else if (request == "whitelist" || request == "unwhitelist") {
            i += 2;
        }
        std::printf("%s: %s\n", request.c_str(), ok ? reply.c_str() : "no reply");
    }
    // Give a sent exit time to leave before the connection closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    connection->invalidate();
    return 0;
}
