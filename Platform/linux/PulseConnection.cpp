/*
 * Asks the user's sound server, over its Unix socket, which processes are recording.
 * listCaptureStreams drives the exchange: open() checks folders, socket and peer, then
 * authenticates and names the client, after which the two lists are fetched and joined. Each
 * exchange goes through request(), which sets a deadline, sends one packet and reads until the
 * reply with the same tag arrives, so requests run strictly one after another. A failed exchange
 * gives nullopt and a reason in error; it may leave the stream in the middle of a packet, and
 * nothing here reconnects.
 */
#include "Platform/linux/PulseConnection.h"
#include "Platform/UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>

namespace platform::pulse {

namespace {

using Fd = platform::UniqueFd;

std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The user's own folder, reached without following a link, that nobody else may write to.
int openOwnedFolder(int parent, const char* name, uid_t uid, std::string& error) {
    // O_PATH is enough, since the descriptor only serves fstat and as the starting point for
    // further *at() calls. The caller has to close it.
    int fd = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errnoText(std::string("cannot open ") + name);
        return -1;
    }
    struct stat st {};
    // The check is made on the open descriptor rather than the name, so the folder that was
    // checked is the one used afterwards.
    if (::fstat(fd, &st) != 0 || st.st_uid != uid || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        error = std::string(name) + " is not the user's own folder";
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<pid_t> parseProcessId(const PropList& properties) {
    auto found = properties.find("application.process.id");
    if (found == properties.end()) return std::nullopt;
    const std::string& text = found->second;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole text must be a positive number: "123" passes, while "123x", "0", "-5" and an empty
    // text do not.
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

// An empty property counts as missing, which lets callers move on to their next choice.
std::optional<std::string> property(const PropList& properties, const char* key) {
    auto found = properties.find(key);
    if (found == properties.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

}  // namespace

// Tries .config/pulse/cookie first and .pulse-cookie in the home folder second. The home folder
// itself may be reached through a link; the folders and files below it may not.
std::optional<Bytes> readCookie(const ServerLocation& location) {
    Fd home(::open(location.home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (home.get() < 0) return std::nullopt;
    // A missing folder is normal here and only leads to the second place, so its message is
    // dropped.
    std::string ignored;
    auto tryFile = [&](int folder, const char* name) -> std::optional<Bytes> {
        // O_NONBLOCK keeps open() from hanging if the name turns out to be a FIFO, which the check
        // for a regular file then refuses.
        Fd file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != location.uid || st.st_size != static_cast<off_t>(kCookieSize))
            return std::nullopt;
        Bytes cookie(kCookieSize);
        // The size was checked just before, so one read is expected to deliver the whole cookie; a
        // short one counts as failure.
        if (::read(file.get(), cookie.data(), cookie.size()) != static_cast<ssize_t>(kCookieSize))
            return std::nullopt;
        return cookie;
    };
    Fd config(openOwnedFolder(home.get(), ".config", location.uid, ignored));
    if (config.get() >= 0) {
        Fd pulse(openOwnedFolder(config.get(), "pulse", location.uid, ignored));
        if (pulse.get() >= 0) {
            if (auto cookie = tryFile(pulse.get(), "cookie")) return cookie;
        }
    }
    return tryFile(home.get(), ".pulse-cookie");
}

std::optional<Connection> Connection::open(const ServerLocation& location,
                                           const ConnectOptions& options, std::string& error) {
    const std::chrono::milliseconds timeout = options.timeout;
    Fd runtime(::open(location.runtimeDir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (runtime.get() < 0 || ::fstat(runtime.get(), &st) != 0 || st.st_uid != location.uid ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        error = "the runtime folder " + location.runtimeDir.string() + " is not the user's own";
        return std::nullopt;
    }
    Fd pulseDir(openOwnedFolder(runtime.get(), "pulse", location.uid, error));
    if (pulseDir.get() < 0) return std::nullopt;
    // Links are not followed, so a link named "native" fails the socket test even when it points
    // to a socket.
    if (::fstatat(pulseDir.get(), "native", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(st.st_mode) || st.st_uid != location.uid) {
        error = "no sound server socket of the user in " + location.runtimeDir.string();
        return std::nullopt;
    }

    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        error = errnoText("cannot make a socket");
        return std::nullopt;
    }
    // sun_path holds 108 bytes on Linux, and the /proc form stays short however long the runtime
    // folder's path is. It names the descriptor by number, so pulseDir must stay open until
    // connect() has returned.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Through the checked folder's descriptor, so the folder cannot be swapped underneath.
    std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/native",
                  pulseDir.get());
    // 1500 ms becomes 1 second and 500000 microseconds. On Linux the send timeout also limits how
    // long connect() waits on a Unix socket whose queue is full.
    timeval limit{static_cast<time_t>(timeout.count() / 1000),
                  static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = errnoText("cannot connect to the sound server");
        return std::nullopt;
    }
    // Only the user's own server hears the user's cookie.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != location.uid) {
        error = "the sound server socket is not served by the user";
        return std::nullopt;
    }

    // From here the connection owns the socket, and its destructor closes it on each early return
    // below.
    Connection connection(sock.release(), timeout);
    // A missing cookie does not end the attempt: a filler of the same length keeps the packet's
    // form, and the server decides whether to accept it.
    Bytes cookie = readCookie(location).value_or(Bytes(kCookieSize, 0));
    std::uint32_t tag = connection.nextTag_++;
    TagWriter auth;
    auth.u32(kAuth).u32(tag).u32(options.version).arbitrary(cookie);
    auto reply = connection.request(auth, tag, error);
    if (!reply) return std::nullopt;
    TagReader reader(*reply);
    std::uint32_t serverVersion = 0;
    if (!reader.u32(serverVersion)) {
        error = "malformed reply to the sound server's authentication";
        return std::nullopt;
    }
    // The mask drops the bits of the server's answer that are not part of its version. The lower
    // version wins, since the list parsers rely on it to know which fields to expect.
    connection.version_ = std::min(options.version, serverVersion & kVersionMask);
    if (connection.version_ < 13) {
        error = "the sound server speaks too old a protocol";
        return std::nullopt;
    }
    tag = connection.nextTag_++;
    TagWriter name;
    name.u32(kSetClientName).u32(tag).propList(options.clientProperties);
    // The reply's content is not needed, but it must be read so that the next request starts at a
    // packet boundary.
    if (!connection.request(name, tag, error)) return std::nullopt;
    return connection;
}

Connection::Connection(Connection&& other) noexcept
    : fd_(other.fd_),
      timeout_(other.timeout_),
      deadline_(other.deadline_),
      version_(other.version_),
      nextTag_(other.nextTag_) {
    // The emptied object must not close the descriptor that the new one now holds.
    other.fd_ = -1;
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

// Fills the buffer completely or fails. The limit is one deadline for the whole request, not a
// timeout per read, so a server that sends a byte now and then cannot stretch it. A count of 0, as
// for an empty payload, succeeds at once.
bool Connection::readExactly(std::uint8_t* into, std::size_t count, std::string& error) {
    while (count > 0) {
        // Cut to whole milliseconds, so less than one left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "the sound server did not answer in time";
            return false;
        }
        pollfd waiting{fd_, POLLIN, 0};
        int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // After a poll timeout the loop returns to the top, where the expired deadline sets the
        // error.
        if (ready <= 0) continue;
        ssize_t n = ::recv(fd_, into, count, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n == 0 ? "the sound server closed the connection"
                           : errnoText("cannot read from the sound server");
            return false;
        }
        into += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<Bytes> Connection::request(TagWriter& request, std::uint32_t tag,
                                         std::string& error) {
    // Set before sending, so time spent on writing shortens the time left for the answer.
    deadline_ = std::chrono::steady_clock::now() + timeout_;
    Bytes packet = request.packet();
    for (std::size_t sent = 0; sent < packet.size();) {
        // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a SIGPIPE that
        // would end the process. A partial write continues from where it stopped.
        ssize_t n = ::send(fd_, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = errnoText("cannot write to the sound server");
            return std::nullopt;
        }
        sent += static_cast<std::size_t>(n);
    }
    for (;;) {
        std::uint8_t headerBytes[kHeaderSize];
        if (!readExactly(headerBytes, sizeof headerBytes, error)) return std::nullopt;
        auto header = parseHeader(headerBytes);
        // Must come before the payload is allocated, because its size is taken from the header.
        if (!header) {
            error = "the sound server sent an oversized packet";
            return std::nullopt;
        }
        Bytes payload(header->length);
        if (!readExactly(payload.data(), payload.size(), error)) return std::nullopt;
        if (header->channel != kControlChannel) continue;  // audio data: not ours
        TagReader reader(payload);
        std::uint32_t command = 0, replyTag = 0;
        // Packets with another tag, such as events the server sends on its own, are skipped and
        // the wait goes on under the same deadline.
        if (!reader.u32(command) || !reader.u32(replyTag) || replyTag != tag) continue;
        if (command == kError) {
            std::uint32_t code = 0;
            reader.u32(code);
            error = "the sound server refused the request (error " + std::to_string(code) + ")";
            return std::nullopt;
        }
        if (command != kReply) continue;
        // A tagged u32 takes 5 bytes, one for its type and four for its value. Both were read
        // successfully, so the payload has at least the 10 bytes skipped here.
        return Bytes(payload.begin() + 10, payload.end());  // after two tagged u32s
    }
}

std::optional<std::vector<SourceOutput>> Connection::sourceOutputs(std::string& error) {
    std::uint32_t tag = nextTag_++;
    TagWriter ask;
    ask.u32(kGetSourceOutputInfoList).u32(tag);
    auto reply = request(ask, tag, error);
    if (!reply) return std::nullopt;
    // The layout depends on the protocol version, so the one agreed in open() is passed along.
    auto outputs = parseSourceOutputs(*reply, version_);
    if (!outputs) error = "malformed list of capture streams from the sound server";
    return outputs;
}

std::optional<std::vector<ClientInfo>> Connection::clients(std::string& error) {
    std::uint32_t tag = nextTag_++;
    TagWriter ask;
    ask.u32(kGetClientInfoList).u32(tag);
    auto reply = request(ask, tag, error);
    if (!reply) return std::nullopt;
    auto clients = parseClients(*reply, version_);
    if (!clients) error = "malformed list of clients from the sound server";
    return clients;
}

// Uses a connection of its own, closed on return. An empty list means that nothing is recording,
// while nullopt means that the question could not be answered.
std::optional<std::vector<CaptureStream>> listCaptureStreams(const ServerLocation& location,
                                                             std::chrono::milliseconds timeout,
                                                             std::string& error) {
    ConnectOptions options;
    options.timeout = timeout;
    auto connection = Connection::open(location, options, error);
    if (!connection) return std::nullopt;
    auto outputs = connection->sourceOutputs(error);
    if (!outputs) return std::nullopt;
    std::vector<CaptureStream> streams;
    // Without streams there is nothing to match, which saves the second request.
    if (outputs->empty()) return streams;
    auto clients = connection->clients(error);
    if (!clients) return std::nullopt;
    // The pointers lead into the client list, which must stay unchanged while the map is in use.
    std::unordered_map<std::uint32_t, const ClientInfo*> byIndex;
    for (const auto& client : *clients) byIndex[client.index] = &client;

    for (const auto& output : *outputs) {
        const ClientInfo* client = nullptr;
        // The two lists come from separate requests, so a stream's client may be missing from the
        // second; the stream's own properties then have to do.
        if (auto found = byIndex.find(output.client); found != byIndex.end())
            client = found->second;
        auto pid = parseProcessId(output.properties);
        if (!pid && client) pid = parseProcessId(client->properties);
        // A stream that cannot be tied to a process is left out.
        if (!pid) continue;
        // The program's file name is preferred, from the stream and then from its client; after
        // that come the stream's application name, the client's name and finally "?".
        std::optional<std::string> name = property(output.properties, "application.process.binary");
        if (!name && client) name = property(client->properties, "application.process.binary");
        if (!name) name = property(output.properties, "application.name");
        if (!name && client) name = client->name;
        streams.push_back(CaptureStream{*pid, name.value_or("?")});
    }
    return streams;
}

}  // namespace platform::pulse
