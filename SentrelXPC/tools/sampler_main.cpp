// sentrel-sampler <pid> <seconds>: reports, with the capture graph's work function in its call
// graph, whether the process streams from a camera: a running video capture stream linked to
// a camera in the console user's media server (asked by the media-graph helper, as that user),
// else a capture node mapped or a camera buffer held, watched for up to that long. It ends as
// soon as it has confirmed. The report goes to standard output and to a new file in /tmp/.
//
// Tests only (the service never passes them): --capture-node <path> makes a file count as a
// video capture node, so a test process can stand in for a camera user; --media-runtime <dir>
// asks the media server on that runtime folder, as the caller, instead of the console user's.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Platform/linux/MediaGraphQuery.h"
#include "SentrelXPC/tools/CaptureWatch.h"
#include "SentrelXPC/tools/GraphCapture.h"
#include "SentrelXPC/tools/ProcFiles.h"
#include "SentrelXPC/tools/SampleReport.h"

namespace {

constexpr int kIntervalMs = 100;
constexpr int kMaxSeconds = 3600;
// The graph answers in milliseconds; a server that does not costs the sample this at most.
constexpr std::chrono::milliseconds kGraphLimit{1000};

int usage() {
    std::fprintf(stderr,
                 "usage: sentrel-sampler <pid> <seconds> [--capture-node <path>]... "
                 "[--media-runtime <dir>]\n");
    return 64;
}

// The process's running camera stream in the media server's graph, if it has one. A graph
// that cannot be asked confirms nothing; the watch below still runs.
std::optional<std::string> askGraph(pid_t pid, const std::optional<std::string>& runtime) {
    using namespace platform::media;
    const std::optional<std::string> helper = sentrel::signals::siblingHelper("sentrel-mediagraph");
    if (!helper) return std::nullopt;
    const std::optional<MediaGraphUser> user =
        runtime ? std::optional<MediaGraphUser>({::getuid(), ::getgid(), *runtime})
                : consoleMediaGraphUser();
    if (!user) return std::nullopt;
    std::string error;
    const std::optional<GraphReport> report = askMediaGraph(*helper, *user, kGraphLimit, error);
    if (!report) {
        std::fprintf(stderr, "sentrel-sampler: media graph not asked: %s\n", error.c_str());
        return std::nullopt;
    }
    return sentrel::signals::cameraStreamOf(*report, pid);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace sentrel::signals;
    if (argc < 3) return usage();
    auto pid = parsePid(argv[1]);
    auto seconds = parsePid(argv[2]);
    if (!pid || !seconds || *seconds > kMaxSeconds) return usage();
    std::vector<StandInNode> standIns;
    std::optional<std::string> mediaRuntime;
    for (int i = 3; i < argc; i += 2) {
        if (i + 1 >= argc) return usage();
        if (std::strcmp(argv[i], "--media-runtime") == 0) {
            mediaRuntime = argv[i + 1];
            continue;
        }
        if (std::strcmp(argv[i], "--capture-node") != 0) return usage();
        auto node = standInNode(argv[i + 1]);
        if (!node) {
            std::fprintf(stderr, "sentrel-sampler: cannot read the capture node %s: %s\n",
                         argv[i + 1], std::strerror(errno));
            return 66;
        }
        standIns.push_back(*node);
    }

    auto process = describeProcess(*pid);
    if (!process) {
        std::fprintf(stderr, "sentrel-sampler: no process %d to sample\n", *pid);
        return 1;
    }
    std::string out = "Sampling process " + std::to_string(*pid) + " for " +
                      std::to_string(*seconds) + (*seconds == 1 ? " second" : " seconds") +
                      " with " + std::to_string(kIntervalMs) +
                      " milliseconds of run time between samples\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);

    SampleSummary summary;
    if (std::optional<std::string> stream = askGraph(*pid, mediaRuntime)) {
        summary.samples = summary.samplesWithCapture = 1;
        summary.evidence.push_back(*stream);
    } else {
        summary = watchProcess(*pid, std::chrono::seconds(*seconds),
                               std::chrono::milliseconds(kIntervalMs), standIns);
    }
    std::string report = reportText(*process, *seconds, kIntervalMs, summary);

    out = "Sampling completed, processing symbols...\n";
    std::string error;
    if (auto file = writeReport("/tmp", process->name, report, error)) {
        out += "Sample analysis of process " + std::to_string(*pid) + " written to file " +
               neutral(*file) + "\n";
    } else {
        std::fprintf(stderr, "sentrel-sampler: no report file: %s\n", error.c_str());
    }
    out += "\n" + report;
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
