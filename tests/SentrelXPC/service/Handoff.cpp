// A hostile client for the service tests, never shipped: it tries to have the service serve
// its own bytes through the genuine signed program it executes.
//
//   sentrel-test-handoff <mode> <socket> <report> <victim pid> <program> [arguments...]
//
//   fork      connects, forks; the child keeps the socket and sends the requests, the parent
//             executes the program under the pid that connected
//   rights    connects, passes the socket to a child with SCM_RIGHTS, executes the program
//   prewrite  connects, writes a guessed nonce and the requests, executes the program; a child
//             that writes nothing watches what the service does
//   memfd     executes the program with a library preloaded from a memory file (the library
//             is the <socket> argument here; no report)
//   traced    executes the program traced from its start, and lets it run (no report)
//
// The requests: whitelistProcess "/usr/bin/evil" for the camera, and killProcess <victim>.
// The report file gets one line: "nonce closed" (the service vetted the program, then closed
// the connection without serving), "nonce answered", or "no nonce".

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/XPCMessage.h"
#include "tests/support/PassDescriptor.h"

namespace {

namespace xpc = platform::xpc;
namespace plist = platform::plist;

int connectTo(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // inherited across exec on purpose
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(3);
    return fd;
}

std::vector<std::uint8_t> requests(int victim) {
    std::vector<std::uint8_t> bytes;
    for (const auto& r : {xpc::Request{1, "whitelistProcess:device:reply:", {"/usr/bin/evil", 2}},
                          xpc::Request{2, "killProcess:reply:", {victim}}}) {
        auto frame = *xpc::encodeFrame(xpc::encodeRequest(r));
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

void sendBytes(int fd, const std::vector<std::uint8_t>& bytes) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Reads one frame; false at the end of the stream or after 10 s.
bool readFrame(int fd, std::vector<std::uint8_t>* raw) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    xpc::FrameReader reader;
    plist::Value message;
    for (std::uint8_t c; ::recv(fd, &c, 1, 0) == 1;) {
        if (raw) raw->push_back(c);
        reader.append(std::span<const std::uint8_t>(&c, 1));
        if (reader.next(message) == xpc::FrameReader::Status::Message) return true;
    }
    return false;
}

void report(const char* path, const std::string& line) {
    std::ofstream(path) << line << "\n";
}

// The process that holds the socket but did not connect: returns the nonce like a client
// would, sends the requests, and reports whether anything came back.
[[noreturn]] void actAsClient(int fd, const char* reportPath, int victim, bool write) {
    std::vector<std::uint8_t> hello;
    if (!readFrame(fd, &hello)) {
        report(reportPath, "no nonce");
        ::_exit(0);
    }
    if (write) {
        sendBytes(fd, hello);
        sendBytes(fd, requests(victim));
    }
    report(reportPath, readFrame(fd, nullptr) ? "nonce answered" : "nonce closed");
    ::_exit(0);
}

void sendDescriptor(int via, int fd) {
    sentrel::test::sendWithDescriptor(via, "x", 1, fd);
}

using sentrel::test::receiveDescriptor;

[[noreturn]] void execute(char** program) {
    ::execve(program[0], program, environ);
    std::perror("execve");
    ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: sentrel-test-handoff <mode> <socket> <report> <victim> "
                     "<program> [arguments...]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const char* socketPath = argv[2];
    const char* reportPath = argv[3];
    const int victim = std::atoi(argv[4]);
    char** program = argv + 5;

    if (mode == "fork") {
        int fd = connectTo(socketPath);
        if (::fork() == 0) actAsClient(fd, reportPath, victim, true);
        execute(program);
    }
    if (mode == "rights") {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        if (::fork() == 0) {
            ::close(pair[0]);
            int fd = receiveDescriptor(pair[1]);
            if (fd < 0) ::_exit(1);
            actAsClient(fd, reportPath, victim, true);
        }
        ::close(pair[1]);
        int fd = connectTo(socketPath);
        sendDescriptor(pair[0], fd);
        ::close(fd);
        execute(program);
    }
    if (mode == "prewrite") {
        int fd = connectTo(socketPath);
        xpc::Nonce guessed{};
        sendBytes(fd, *xpc::encodeFrame(xpc::encodeHello(guessed)));
        sendBytes(fd, requests(victim));
        if (::fork() == 0) actAsClient(fd, reportPath, victim, false);
        execute(program);
    }
    if (mode == "memfd") {
        // The library's bytes in a memory file, preloaded by its /proc/self/fd name.
        int memfd = ::memfd_create("preload", 0);
        std::ifstream in(socketPath, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (memfd < 0 ||
            ::write(memfd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            return 4;
        }
        const std::string preload = "/proc/self/fd/" + std::to_string(memfd);
        ::setenv("LD_PRELOAD", preload.c_str(), 1);
        execute(program);
    }
    if (mode == "traced") {
        pid_t child = ::fork();
        if (child == 0) {
            ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            execute(program);  // stops at the exec; the parent lets it go on
        }
        for (;;) {
            int status = 0;
            if (::waitpid(child, &status, 0) != child) return 5;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            const int sig = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
        }
    }
    return 2;
}
