/*
 * Builds the sampler's report from a process description and a sample summary, then leaves it in a
 * folder. describeProcess() supplies the name and path, reportText() lays them out, and
 * writeReport() creates the file under a name from reportFileName(). The line with the work
 * function is the verdict a reader looks for, so text that comes from the process goes through
 * neutral() first.
 */
#include "SentrelXPC/tools/SampleReport.h"
#include "Platform/FileIO.h"
#include "Platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "SentrelXPC/tools/ProcFiles.h"

namespace sentrel::signals {

std::optional<SampledProcess> describeProcess(pid_t pid, const std::string& procRoot) {
    std::string dirName = procRoot + "/" + std::to_string(pid);
    platform::UniqueFd dir(::open(dirName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::nullopt;
    SampledProcess process;
    process.pid = pid;
    // A link that cannot be read leaves the path empty, which reportText() prints as "?"; comm
    // then gives the name, without its line break.
    if (auto exe = readLinkAt(dir.get(), "exe")) {
        constexpr std::string_view deleted = " (deleted)";
        if (exe->size() > deleted.size() &&
            std::string_view(*exe).substr(exe->size() - deleted.size()) == deleted)
            exe->resize(exe->size() - deleted.size());
        process.path = *exe;
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text becomes the
        // name.
        process.name = exe->substr(exe->rfind('/') + 1);
    } else if (auto comm = readFileAt(dir.get(), "comm", 64)) {
        while (!comm->empty() && comm->back() == '\n') comm->pop_back();
        process.name = *comm;
    }
    if (process.name.empty()) return std::nullopt;
    return process;
}

std::string neutral(std::string_view text) {
    std::string out = printable(text);
    // Each pass breaks one occurrence and cannot form another, since the text searched for has no
    // underscore, so the loop ends. Index 9 is the first colon, after the nine letters of
    // "CMIOGraph".
    for (std::size_t at; (at = out.find(kWorkFunction)) != std::string::npos;)
        out[at + 9] = '_';  // "CMIOGraph_:DoWork"
    return out;
}

std::string reportText(const SampledProcess& process, int seconds, int intervalMs,
                       const SampleSummary& summary) {
    std::string name = neutral(process.name);
    std::string text;
    text += "Analysis of sampling " + name + " [pid " + std::to_string(process.pid) + "] every " +
            std::to_string(intervalMs) + " milliseconds\n";
    text += "Process:         " + name + " [" + std::to_string(process.pid) + "]\n";
    text += "Path:            " + (process.path.empty() ? "?" : neutral(process.path)) + "\n";
    text += "Duration:        " + std::to_string(seconds) + " seconds, " +
            std::to_string(summary.samples) + " samples" +
            (summary.processEnded ? ", the process ended" : "") + "\n\n";
    text += "Call graph:\n";
    text +=
        "    " + std::to_string(summary.samples) + " Thread_" + std::to_string(process.pid) + "\n";
    // Only this branch writes the work function's name, so its presence in the report means at
    // least one sample found capture.
    if (summary.samplesWithCapture > 0) {
        text += "      " + std::to_string(summary.samplesWithCapture) + " " +
                std::string(kWorkFunction) + "\n";
        for (const auto& finding : summary.evidence) text += "        " + neutral(finding) + "\n";
    } else {
        text += "      " + std::to_string(summary.samples) + " no capture stream\n";
    }
    text += "\nTotal number in stack: " + std::to_string(summary.samplesWithCapture) + "\n";
    return text;
}

std::optional<std::string> reportFileName(const std::string& executableName) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz";
    unsigned char random[4] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        for (auto& byte : random) byte = static_cast<unsigned char>(std::rand());
    }
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", &local);
    std::string name = executableName + "_" + stamp + "_";
    // A byte of 27 gives 27 % 26 = 1, the letter b.
    for (unsigned char byte : random) name += letters[byte % 26];
    name += ".sample.txt";
    // The parts around the executable's name take 34 bytes (two underscores, a 17-byte stamp, 4
    // letters, the 11-byte ending), so a name of up to 221 bytes fits and a longer one is refused
    // rather than cut.
    if (name.size() > 255 || executableName.find('/') != std::string::npos ||
        executableName.empty())
        return std::nullopt;
    return name;
}

std::optional<std::string> writeReport(const std::string& folder, const std::string& executableName,
                                       std::string_view text, std::string& error) {
    // The create and the unlink below both go through this descriptor, so they act on one folder
    // even if its path is renamed meanwhile.
    platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        error = "cannot open " + folder + ": " + std::strerror(errno);
        return std::nullopt;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto name = reportFileName(executableName);
        if (!name) {
            error = "the executable's name is too long for a report file name";
            return std::nullopt;
        }
        platform::UniqueFd fd(::openat(dir.get(), name->c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Only a taken name earns another try, with fresh letters; any other failure ends the call
        // at once.
        if (!fd && errno == EEXIST) continue;
        if (!fd) {
            error = "cannot create " + folder + "/" + *name + ": " + std::strerror(errno);
            return std::nullopt;
        }
        // 0600 whatever the umask the service inherited: the service removes only such files.
        bool ok = ::fchmod(fd.get(), 0600) == 0 && platform::writeAll(fd.get(), text);
        if (!ok) error = "cannot write " + folder + "/" + *name + ": " + std::strerror(errno);
        // Closed here, as a late write error shows only in the close.
        if (::close(fd.release()) != 0 && ok) {
            ok = false;
            error = "cannot write " + folder + "/" + *name + ": " + std::strerror(errno);
        }
        // Takes back a file that was not fully written, since the caller gets no path to it.
        if (!ok) ::unlinkat(dir.get(), name->c_str(), 0);
        if (!ok) return std::nullopt;
        std::string path = folder;
        if (path.empty() || path.back() != '/') path += '/';
        return path + *name;
    }
    error = "cannot find a free report file name in " + folder;
    return std::nullopt;
}

}  // namespace sentrel::signals
