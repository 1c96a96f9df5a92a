// The media-graph helper's report, as the service and the sampler read it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Platform/linux/MediaGraphReport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::media;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto report = parseGraphReport(text);
    if (!report) return 0;
    if (report->streams.size() > kMaxStreams || report->clients.size() > kMaxClients)
        __builtin_trap();
    for (const GraphClient& client : report->clients)
        if (client.pid < 0 || client.claimedPid < 0) __builtin_trap();
    for (const CaptureStream& stream : report->streams) {
        if (stream.pid < 0 || stream.claimedPid < 0 || stream.name.size() > kMaxStreamName)
            __builtin_trap();
        for (char c : stream.name)
            if (c == '\n') __builtin_trap();
    }
    // What is read back is what was read.
    if (parseGraphReport(formatGraphReport(*report)) != report) __builtin_trap();
    return 0;
}
