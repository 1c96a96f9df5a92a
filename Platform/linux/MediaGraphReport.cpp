/*
 * Writes a GraphReport as lines of space-separated fields and reads such text back. The two
 * directions share the words for kind, state and source, so a word changed in one has to change in
 * the other. Reading takes fields off the front of a line one by one, which makes their order part
 * of the format. Names go through oneLine both ways, so length and control bytes are bounded
 * whichever side the text came from.
 */
#include "Platform/linux/MediaGraphReport.h"

#include <charconv>
#include <climits>

namespace platform::media {

namespace {

const char* kindText(StreamKind kind) {
    return kind == StreamKind::Video ? "video" : "audio";
}

const char* sourceText(LinkedSource source) {
    switch (source) {
        case LinkedSource::Microphone:
            return "microphone";
        case LinkedSource::Camera:
            return "camera";
        case LinkedSource::Other:
            return "other";
        case LinkedSource::None:
            break;
    }
    return "none";
}

// A name on one line, whatever the client called its stream.
std::string oneLine(std::string_view text) {
    // The cut counts bytes, not characters. Line breaks become '?' too, so a name cannot begin a
    // report line of its own. The cast keeps UTF-8 bytes from 0x80 up: where char is signed they
    // would compare as negative and be replaced.
    std::string out(text.substr(0, kMaxStreamName));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// The next space-separated field; empty when there is none.
std::string_view nextField(std::string_view& rest) {
    // From "running 4711 other" this returns "running" and leaves "4711 other". Two spaces in a
    // row give an empty field between them.
    const std::size_t end = rest.find(' ');
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return field;
}

std::optional<pid_t> readPid(std::string_view text) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole field has to be a number: "12x", "-1", an empty field and a value too large for
    // pid_t are refused, while 0 passes.
    if (error != std::errc() || end != text.data() + text.size() || pid < 0) return std::nullopt;
    return pid;
}

std::optional<CaptureStream> readStream(std::string_view rest) {
    CaptureStream stream;
    const std::string_view kind = nextField(rest);
    if (kind == "audio")
        stream.kind = StreamKind::Audio;
    else if (kind == "video")
        stream.kind = StreamKind::Video;
    else
        return std::nullopt;
    const std::string_view state = nextField(rest);
    if (state != "running" && state != "idle") return std::nullopt;
    stream.running = state == "running";
    std::string_view pidField = nextField(rest);
    // "4700/4713" sets claimedPid to 4713 and leaves "4700" for the pid; without a slash
    // claimedPid stays 0. A bad number on either side refuses the line.
    if (const std::size_t slash = pidField.find('/'); slash != std::string_view::npos) {
        const std::optional<pid_t> claimed = readPid(pidField.substr(slash + 1));
        if (!claimed) return std::nullopt;
        stream.claimedPid = *claimed;
        pidField = pidField.substr(0, slash);
    }
    const std::optional<pid_t> pid = readPid(pidField);
    if (!pid) return std::nullopt;
    stream.pid = *pid;
    const std::string_view source = nextField(rest);
    if (source == "camera")
        stream.source = LinkedSource::Camera;
    else if (source == "microphone")
        stream.source = LinkedSource::Microphone;
    else if (source == "other")
        stream.source = LinkedSource::Other;
    else if (source == "none")
        stream.source = LinkedSource::None;
    else
        return std::nullopt;
    // Whatever is left is the name, spaces included; it may be empty.
    stream.name = oneLine(rest);
    return stream;
}

std::optional<GraphClient> readClient(std::string_view rest) {
    // Each call takes its field off the front of `rest`, so the order of these two lines decides
    // which id is which. A missing second field or a third one refuses the line.
    const std::optional<pid_t> pid = readPid(nextField(rest));
    const std::optional<pid_t> claimed = readPid(nextField(rest));
    if (!pid || !claimed || !rest.empty()) return std::nullopt;
    return GraphClient{*pid, *claimed};
}

}  // namespace

std::string formatGraphReport(const GraphReport& report) {
    std::string text = "server " + oneLine(report.server) + "\n";
    for (const CaptureStream& stream : report.streams) {
        text += "stream ";
        text += kindText(stream.kind);
        text += stream.running ? " running " : " idle ";
        // A negative id is written as 0, since readPid would refuse the minus sign and the whole
        // stream would be lost.
        text += std::to_string(stream.pid > 0 ? stream.pid : 0);
        if (stream.claimedPid > 0) text += '/' + std::to_string(stream.claimedPid);
        text += ' ';
        text += sourceText(stream.source);
        if (!stream.name.empty()) text += ' ' + oneLine(stream.name);
        text += '\n';
    }
    for (const GraphClient& client : report.clients)
        text += "client " + std::to_string(client.pid > 0 ? client.pid : 0) + ' ' +
                std::to_string(client.claimedPid > 0 ? client.claimedPid : 0) + '\n';
    return text;
}

std::optional<GraphReport> parseGraphReport(std::string_view text) {
    text = text.substr(0, kMaxReportBytes);
    GraphReport report;
    bool first = true;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // A line cut off by the cap is not read.
        if (end == std::string_view::npos) break;
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        std::string_view rest = line;
        const std::string_view tag = nextField(rest);
        if (first) {
            // An empty server name fails here as well, so a report formatted without one cannot be
            // read back.
            if (tag != "server" || rest.empty()) return std::nullopt;
            report.server = oneLine(rest);
            first = false;
            continue;
        }
        if (tag == "client") {
            if (report.clients.size() >= kMaxClients) continue;
            if (std::optional<GraphClient> client = readClient(rest))
                report.clients.push_back(*client);
            continue;
        }
        // A full stream list skips the line instead of ending the loop, so client lines further
        // down are still read. Unknown tags are passed over the same way.
        if (tag != "stream" || report.streams.size() >= kMaxStreams) continue;
        if (std::optional<CaptureStream> stream = readStream(rest))
            report.streams.push_back(std::move(*stream));
    }
    // Still set when the text was empty or held no complete line.
    if (first) return std::nullopt;
    return report;
}

}  // namespace platform::media
