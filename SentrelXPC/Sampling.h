#pragma once
// Confirming candidates by sampling them for one second, and removing the sampler's report
// files afterwards.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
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

// Whether the name has the sampler's report form, "<name>_<YYYY-MM-DD>_<HHMMSS>_<4 letters
// a-z>.sample.txt", with the executable's file name somewhere in <name>.
bool isSampleReportName(std::string_view name, std::string_view executableFileName);

// Removes the report files of the executable at path: names directly in reportFolder of the
// report form (isSampleReportName) that are the sampler's own files, i.e. regular files of
// the service's effective user (root), with one link and mode 0600. Anything else (another
// user's file, a link, a folder) is left alone, and no link is ever followed. A name that
// cannot be examined or removed stops the clean-up.
void deleteSampleFile(const std::string& path, const std::filesystem::path& reportFolder,
                      const EnumeratorSystem& system);

}  // namespace sentrel
