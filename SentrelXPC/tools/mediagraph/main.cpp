// sentrel-mediagraph [--uid <uid> --gid <gid>]: prints the capture streams of the user's media
// server (PipeWire, else PulseAudio), found through XDG_RUNTIME_DIR, in the form
// Platform/linux/MediaGraphReport.h describes. Started by root, it becomes the given user
// first, for good: a user's media server is asked only by that user.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "Platform/Privileges.h"
#include "Platform/linux/MediaGraphReport.h"
#include "SentrelXPC/tools/mediagraph/PipeWireGraph.h"
#include "SentrelXPC/tools/mediagraph/PulseStreams.h"

namespace {

// Each server gets this long; the caller bounds the whole run as well.
constexpr std::chrono::milliseconds kServerLimit{700};
// Should a server's library hang past its own timer.
constexpr unsigned kHardLimitSeconds = 3;

int usage() {
    std::fprintf(stderr, "usage: sentrel-mediagraph [--uid <uid> --gid <gid>]\n");
    return 64;
}

std::optional<unsigned> number(const char* text) {
    unsigned value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end || stop == text) return std::nullopt;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<unsigned> uid, gid;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return usage();
        if (std::strcmp(argv[i], "--uid") == 0)
            uid = number(argv[i + 1]);
        else if (std::strcmp(argv[i], "--gid") == 0)
            gid = number(argv[i + 1]);
        else
            return usage();
        if ((std::strcmp(argv[i], "--uid") == 0 && !uid) ||
            (std::strcmp(argv[i], "--gid") == 0 && !gid))
            return usage();
    }
    if (uid.has_value() != gid.has_value()) return usage();
    ::close_range(3, ~0U, 0);
    ::alarm(kHardLimitSeconds);
    if (uid && !platform::becomeForGood(*uid, *gid, {})) {
        std::fprintf(stderr, "sentrel-mediagraph: cannot become user %u: %s\n", *uid,
                     std::strerror(errno));
        return 1;
    }
    if (!uid && !platform::forbidNewPrivileges()) return 1;

    std::string pipeWireError, pulseError;
    std::optional<platform::media::GraphReport> report =
        sentrel::mediagraph::askPipeWire(kServerLimit, pipeWireError);
    if (!report) report = sentrel::mediagraph::askPulseAudio(kServerLimit, pulseError);
    if (!report) {
        std::fprintf(stderr, "sentrel-mediagraph: %s; %s\n", pipeWireError.c_str(),
                     pulseError.c_str());
        return 2;
    }
    const std::string text = platform::media::formatGraphReport(*report);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
}
