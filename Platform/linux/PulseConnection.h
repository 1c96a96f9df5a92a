#pragma once
// A short-lived client connection to a user's sound server (PulseAudio, or PipeWire's pulse
// server), written for a root process: the socket and the cookie are reached without following
// the user's links, and the server must run as that user.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/linux/PulseProtocol.h"

namespace platform::pulse {

struct ServerLocation {
    uid_t uid = 0;                     // the user whose server is asked
    std::filesystem::path runtimeDir;  // /run/user/<uid> for the installed service
    std::filesystem::path home;        // from the password database
};

// A capture stream and the process that owns it.
struct CaptureStream {
    pid_t pid = 0;
    std::string name;
};

// The user's cookie (~/.config/pulse/cookie, else ~/.pulse-cookie): each folder on the way is
// the user's and no link, the file is the user's regular file of exactly 256 bytes. nullopt
// when there is none; servers that need no cookie accept an empty one.
std::optional<Bytes> readCookie(const ServerLocation& location);

struct ConnectOptions {
    std::chrono::milliseconds timeout{1000};  // for each exchange with the server
    std::uint32_t version = kProtocolVersion;
    PropList clientProperties{{"application.name", "Sentrel"}};
};

class Connection {
  public:
    // Connects to <runtimeDir>/pulse/native, checks the peer is the user's, authenticates and
    // names itself. nullopt with error set on any failure.
    static std::optional<Connection> open(const ServerLocation& location,
                                          const ConnectOptions& options, std::string& error);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;
    ~Connection();

    std::optional<std::vector<SourceOutput>> sourceOutputs(std::string& error);
    std::optional<std::vector<ClientInfo>> clients(std::string& error);
    std::uint32_t version() const { return version_; }

    std::uint32_t newTag() { return nextTag_++; }
    // Sends a request built as command, tag, arguments and returns the reply's payload after
    // its command and tag; nullopt with error set when the server refuses or fails.
    std::optional<Bytes> request(TagWriter& request, std::uint32_t tag, std::string& error);

  private:
    Connection(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
    bool readExactly(std::uint8_t* into, std::size_t count, std::string& error);

    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    std::chrono::steady_clock::time_point deadline_;
    std::uint32_t version_ = 0;
    std::uint32_t nextTag_ = 0;
};

// Every source output with the id of its process: the stream's own "application.process.id",
// else its client's. Streams without a usable id are left out. timeout bounds each exchange.
std::optional<std::vector<CaptureStream>> listCaptureStreams(const ServerLocation& location,
                                                             std::chrono::milliseconds timeout,
                                                             std::string& error);

}  // namespace platform::pulse
