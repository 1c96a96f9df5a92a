// sentrel-sampler <pid> <seconds>: watches the process for that long and reports, with the
// capture graph's work function in its call graph, whether it streams from a camera. The
// report goes to standard output and to a new file in /tmp/.
//
// --capture-node <path> (tests only; the service never passes it) makes a file count as a
// video capture node, so a test process can stand in for a camera user.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SentrelXPC/tools/CaptureWatch.h"
#include "SentrelXPC/tools/ProcFiles.h"
#include "SentrelXPC/tools/SampleReport.h"

namespace {

constexpr int kIntervalMs = 100;
constexpr int kMaxSeconds = 3600;

int usage() {
    std::fprintf(stderr, "usage: sentrel-sampler <pid> <seconds> [--capture-node <path>]...\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace sentrel::signals;
    if (argc < 3) return usage();
    auto pid = parsePid(argv[1]);
    auto seconds = parsePid(argv[2]);
    if (!pid || !seconds || *seconds > kMaxSeconds) return usage();
    std::vector<StandInNode> standIns;
    for (int i = 3; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--capture-node") != 0 || i + 1 >= argc) return usage();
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

    SampleSummary summary = watchProcess(*pid, std::chrono::seconds(*seconds),
                                         std::chrono::milliseconds(kIntervalMs), standIns);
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
