/*
 * Answers questions about processes from their entries under /proc: program, arguments,
 * environment, parent, owner, start time. The lookups by pid stand alone: each reads its entry
 * afresh and gives nullopt when the pid is not positive, the entry cannot be read or its text
 * lacks the expected form. Text entries pass through readSmallFile, which caps their size, and are
 * parsed from that copy. Nothing holds a process in place between two calls, so a pid may have
 * been reused by the second one.
 */
#include "Platform/Processes.h"
#include "Platform/FileIO.h"
#include "Platform/UniqueDir.h"
#include "Platform/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace platform::proc {

namespace {

std::string procPath(pid_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t cap = 65536) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    return readUpTo(fd.get(), cap);
}

}  // namespace

std::optional<std::string> executablePath(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::string link = procPath(pid, "exe");
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // readlink adds no NUL and does not report truncation, so a result that fills the whole buffer
    // is taken as cut off and refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    std::string path(buf, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    // The kernel adds this mark once the running file has been unlinked. The shortened path may by
    // then name another file, or none.
    if (path.size() > deleted.size() && path.ends_with(deleted))
        path.resize(path.size() - deleted.size());
    return path;
}

std::optional<std::string> argumentZero(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = readSmallFile(procPath(pid, "cmdline"), 8192);
    if (!text || text->empty()) return std::nullopt;
    // Arguments are separated by NULs, so building from c_str() keeps just the first. Kernel
    // threads have an empty cmdline and were turned away above.
    std::string first(text->c_str());
    if (first.empty()) return std::nullopt;
    return first;
}

std::optional<std::string> kernelName(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = readSmallFile(procPath(pid, "comm"), 64);
    if (!text) return std::nullopt;
    if (!text->empty() && text->back() == '\n') text->pop_back();
    if (text->empty()) return std::nullopt;
    return text;
}

std::optional<std::string> environmentValue(pid_t pid, std::string_view name) {
    if (pid <= 0 || name.empty()) return std::nullopt;
    // The kernel caps arguments and environment together well below this.
    auto text = readSmallFile(procPath(pid, "environ"), 4 * 1024 * 1024);
    if (!text) return std::nullopt;
    std::string_view rest(*text);
    while (!rest.empty()) {
        std::size_t end = rest.find('\0');
        std::string_view entry = rest.substr(0, end);
        // The '=' must follow the name directly: a search for "PATH" passes over "PATHS=x", where
        // that position holds 'S'.
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
            entry[name.size()] == '=')
            return std::string(entry.substr(name.size() + 1));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::optional<FileIdentity> executableIdentity(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    struct stat st {};
    // stat goes through the kernel's exe link to the file being run, even if its path has since
    // been deleted or now names a newer file.
    if (::stat(procPath(pid, "exe").c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

std::optional<FileIdentity> fileIdentity(pid_t pid, const std::string& path) {
    if (pid <= 0 || path.empty()) return std::nullopt;
    // A relative path is resolved from the other process's working directory, not from ours.
    const std::string full = path.front() == '/' ? path : procPath(pid, "cwd") + "/" + path;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

std::vector<pid_t> listProcesses() {
    std::vector<pid_t> out;
    UniqueDir dir = openDirectory("/proc");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir.get())) {
        const char* name = e->d_name;
        // Process folders have names made of digits; this skips entries such as "self" early, and
        // the check on end below refuses names with trailing letters.
        if (*name < '1' || *name > '9') continue;
        char* end = nullptr;
        long v = std::strtol(name, &end, 10);
        if (*end == 0 && v > 0) out.push_back(static_cast<pid_t>(v));
    }
    return out;
}

std::optional<pid_t> tracerInStatus(std::string_view statusText) {
    // The leading newline lets the key match only at the start of a line.
    constexpr std::string_view key = "\nTracerPid:";
    const std::size_t at = statusText.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = statusText.substr(at + key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    pid_t tracer = 0;
    // from_chars skips no blanks, hence the loop above. Zero is a valid answer: nothing traces the
    // process.
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), tracer);
    if (error != std::errc() || end == rest.data() || tracer < 0) return std::nullopt;
    return tracer;
}

std::optional<uid_t> effectiveUid(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = readSmallFile(procPath(pid, "status"));
    if (!text) return std::nullopt;
    auto at = text->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    // "Uid:\treal\teffective\tsaved\tfs"
    const char* p = text->c_str() + at + 5;
    char* end = nullptr;
    // The real uid is read only to step over it. For "\t1000\t0\t0\t0" this stops after 1000, and
    // the next call returns 0.
    std::strtoul(p, &end, 10);
    if (end == p) return std::nullopt;
    const char* q = end;
    unsigned long eff = std::strtoul(q, &end, 10);
    if (end == q) return std::nullopt;
    return static_cast<uid_t>(eff);
}

namespace {

// Numeric field `number` (counted from 1 as in proc(5), 3 or later) of /proc/<pid>/stat.
std::optional<unsigned long long> statField(pid_t pid, int number) {
    if (pid <= 0) return std::nullopt;
    auto text = readSmallFile(procPath(pid, "stat"));
    if (!text) return std::nullopt;
    // The command name may hold blanks and parentheses: fields start after the last ')'.
    auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // With "7 (a) b) S 1 7" and field 4, the loop runs once, steps over " S" and leaves p before "
    // 1"; strtoull skips the blank and reads 1.
    const char* p = text->c_str() + close + 1;
    // Field 3 is the state: skip it and every field up to the one asked for.
    for (int field = 3; field < number; ++field) {
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
        if (!*p) return std::nullopt;
    }
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::uint64_t> startTime(pid_t pid) {
    // Counted in clock ticks since boot. Together with the pid it tells a process from a later one
    // that was given the same number.
    const auto v = statField(pid, 22);
    if (!v) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
}

std::optional<pid_t> parentProcess(pid_t pid) {
    const auto v = statField(pid, 4);
    if (!v) return std::nullopt;
    return static_cast<pid_t>(*v);
}

}  // namespace platform::proc
