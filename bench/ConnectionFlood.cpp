// A vetted peer that floods the service (bench/connection_flood.sh runs it, signed, from a
// root-owned bundle):
//
//   bench_connection_flood frames <socket> <connections>
//       opens the connections; on each that the service takes, returns the nonce and sends
//       1,048,575 bytes of a frame announced as 1 MiB, and holds it
//   bench_connection_flood mappings <socket> <connections> <mappings>
//       first makes that many executable mappings of a root-owned file, then opens the
//       connections and holds them
//
// Prints "connecting" when it starts to connect, then "taken <n> closed <m>" (connections that
// got the service's nonce, and of those, the ones the service closed), then "holding", and
// holds until it is ended.

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/XPCMessage.h"

namespace {

namespace xpc = platform::xpc;

int connectTo(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EAGAIN) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits up to `ms` for the service's nonce frame (exactly, byte by byte); empty when none.
std::vector<std::uint8_t> readHello(int fd, int ms) {
    std::vector<std::uint8_t> bytes;
    xpc::FrameReader reader;
    platform::plist::Value message;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, ms) == 1) {
        std::uint8_t c;
        if (::recv(fd, &c, 1, 0) != 1) return {};
        bytes.push_back(c);
        reader.append(std::span<const std::uint8_t>(&c, 1));
        if (reader.next(message) == xpc::FrameReader::Status::Message) return bytes;
    }
    return {};
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
    pollfd p{fd, POLLOUT, 0};
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN) {
            if (::poll(&p, 1, 5000) != 1) return false;
            continue;
        }
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool isClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_connection_flood frames|mappings <socket> <n> [maps]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argv[1];
    const char* socket = argv[2];
    const int count = std::atoi(argv[3]);
    if (mode == "mappings") {
        const int mappings = argc > 4 ? std::atoi(argv[4]) : 32754;
        int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        // The same page each time: neighbours never merge into one mapping.
        for (int i = 0; i < mappings; ++i) {
            if (::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
                std::printf("mapped %d\n", i);
                break;
            }
        }
        ::close(fd);
    }
    std::printf("connecting\n");
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = connectTo(socket);
        if (fd >= 0) fds.push_back(fd);
    }
    std::vector<std::uint8_t> partial{0x00, 0x10, 0x00, 0x00};  // a 1 MiB frame announced ...
    partial.resize(1048575, 'x');                               // ... one byte short
    int taken = 0, closed = 0;
    std::vector<int> held;
    for (int fd : fds) {
        auto hello = readHello(fd, mode == "mappings" ? 30000 : 2000);
        if (hello.empty()) {
            ::close(fd);
            continue;
        }
        ++taken;
        sendAll(fd, hello.data(), hello.size());
        if (mode == "frames") sendAll(fd, partial.data(), partial.size());
        held.push_back(fd);
    }
    ::usleep(500 * 1000);
    for (int fd : held) closed += isClosed(fd);
    std::printf("taken %d closed %d\nholding\n", taken, closed);
    for (;;) ::pause();
}
