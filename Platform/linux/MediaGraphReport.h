#pragma once
// The capture streams of a user's media server as the media-graph helper reports them: one
// line per stream, after a line naming the server that answered. The helper writes it with
// formatGraphReport; the service and the sampler, which run as root, read it with
// parseGraphReport and trust nothing in it beyond the bounds checked there.
//
//     server pipewire
//     stream audio running 4711 microphone pw-record
//     stream video idle 4712 camera cheese
//     stream audio running 4700/4713 microphone parec
//     client 4700 4713
//
// Fields: kind (audio, video), state (running, idle), the client's process id as the server
// learnt it from the socket (0 when unknown), what the stream is linked to (camera,
// microphone, other, none), and the stream's name to the end of the line. The process id may
// be followed by "/<id>": the id the client claims for itself (for a pulse server's client,
// the program behind that connection, if it told the truth). One client line per client of
// the server: the process id from its socket and the id it claims (0 when none). Claims are
// never trusted by themselves: the service checks them against the kernel's own table of who
// is connected to whom.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::media {

enum class StreamKind { Audio, Video };
enum class LinkedSource { None, Microphone, Camera, Other };

struct CaptureStream {
    StreamKind kind = StreamKind::Audio;
    bool running = false;
    pid_t pid = 0;
    LinkedSource source = LinkedSource::None;
    std::string name;
    // What its client says its id is; 0 when it says nothing.
    pid_t claimedPid = 0;
    bool operator==(const CaptureStream&) const = default;
};

// A client of the media server: the id from its socket, and the id it claims.
struct GraphClient {
    pid_t pid = 0;
    pid_t claimedPid = 0;
    bool operator==(const GraphClient&) const = default;
};

struct GraphReport {
    // "pipewire", or "pulseaudio" where only that runs (its process ids are what each client
    // says about itself: that server learns none from the socket).
    std::string server;
    std::vector<CaptureStream> streams;
    std::vector<GraphClient> clients;
    bool operator==(const GraphReport&) const = default;
};

// Bounds on what is read: longer names are cut, streams past the count are dropped.
inline constexpr std::size_t kMaxStreamName = 255;
inline constexpr std::size_t kMaxStreams = 4096;
inline constexpr std::size_t kMaxClients = 4096;
inline constexpr std::size_t kMaxReportBytes = 1024 * 1024;

std::string formatGraphReport(const GraphReport& report);

// nullopt when the text has no server line first (the helper failed); malformed stream lines
// are skipped.
std::optional<GraphReport> parseGraphReport(std::string_view text);

}  // namespace platform::media
