#pragma once
// The sampler's report: the text it prints and the file it leaves in /tmp/, which the service
// finds by the executable's file name and the ".sample.txt" ending and removes.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "SentrelXPC/tools/CaptureWatch.h"

namespace sentrel::signals {

// The service confirms a candidate when the report holds this text.
inline constexpr std::string_view kWorkFunction = "CMIOGraph::DoWork";

struct SampledProcess {
    pid_t pid = 0;
    std::string name;  // the executable's file name
    std::string path;  // the executable's path, or empty
};

// The executable of a running process (/proc/<pid>/exe without " (deleted)"), with its comm as
// the name when the link cannot be read.
std::optional<SampledProcess> describeProcess(pid_t pid, const std::string& procRoot = "/proc");

// Text taken from the process (its name, its paths) made safe to print: no line breaks, no
// parentheses, and never the work function's name, so a process cannot confirm itself by
// what it is called.
std::string neutral(std::string_view text);

std::string reportText(const SampledProcess& process, int seconds, int intervalMs,
                       const SampleSummary& summary);

// "<name>_<YYYY-MM-DD_HHMMSS>_<4 random letters>.sample.txt"; nullopt when the name is too long
// for a file name that still holds it whole.
std::optional<std::string> reportFileName(const std::string& executableName);

// Creates the report exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) in folder, trying new
// random names on a clash. The file's path, or nullopt with error set.
std::optional<std::string> writeReport(const std::string& folder, const std::string& executableName,
                                       std::string_view text, std::string& error);

}  // namespace sentrel::signals
