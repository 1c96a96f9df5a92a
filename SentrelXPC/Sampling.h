#pragma once
// Confirming candidates by sampling them for one second, and removing the sampler's report
// files afterwards.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "SentrelXPC/EnumeratorProfile.h"
#include "SentrelXPC/EnumeratorSystem.h"

namespace sentrel {

// What the sampler prints when the process is running the capture work.
inline constexpr const char* kCaptureWorkMarker = "CMIOGraph::DoWork";
// Report files lie directly in the report folder and end with this.
inline constexpr const char* kSampleReportSuffix = ".sample.txt";
// A real report of one second is far smaller; the marker past the cap would go unseen, so a
// candidate could only be dropped, never wrongly confirmed.
inline constexpr std::size_t kSampleOutputCap = 1024 * 1024;

struct SamplingSetup {
    std::string samplerPath;
    // "/tmp" in the installed service.
    std::filesystem::path reportFolder;
    const EnumeratorProfile& profile;
    const EnumeratorSystem& system;
};

// The confirmed candidates, in input order.
std::vector<pid_t> sampleCandidates(const std::vector<pid_t>& candidates,
                                    const SamplingSetup& setup);

// Removes the report files of the executable at path: names in reportFolder that end with the
// report suffix and contain the executable's file name. Only regular files directly in the
// folder are removed; a link, a folder or a name that cannot be examined stops the clean-up,
// like a failed removal, and nothing it points to is touched.
void deleteSampleFile(const std::string& path, const std::filesystem::path& reportFolder,
                      const EnumeratorSystem& system);

}  // namespace sentrel
