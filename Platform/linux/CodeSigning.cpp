// Vetting a running peer: no tracer, no code but root's unchanged files on disk, and its image
// handed to the signature-check helper, which alone parses the signature.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileIO.h"
#include "Platform/Security.h"
#include "Platform/Task.h"
#include "Platform/UniqueFd.h"

namespace platform::security {

namespace {

constexpr const char* kRequirementPrefix = "anchor trusted and certificate leaf [subject.CN] = \"";
constexpr std::size_t kMaxMapsBytes = 8 * 1024 * 1024;

using Fd = platform::UniqueFd;

bool safeOwnerAndMode(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// Executable mappings must come from files root owns and only root can write.
bool safeMappedFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

}  // namespace

const char* statusText(Status status) {
    switch (status) {
        case Status::Valid:
            return "valid";
        case Status::BadRequirement:
            return "bad requirement";
        case Status::AnchorUnavailable:
            return "anchor unavailable";
        case Status::ProcessGone:
            return "process gone";
        case Status::UnsafeMapping:
            return "unsafe executable mapping";
        case Status::NoSignature:
            return "no signature";
        case Status::BadSignature:
            return "bad signature";
        case Status::UntrustedChain:
            return "untrusted chain";
        case Status::WrongSigner:
            return "wrong signer";
        case Status::CheckFailed:
            return "signature check failed to run";
        case Status::Traced:
            return "traced";
        case Status::ImageChanged:
            return "executable changed";
    }
    return "unknown";
}

std::string requirementText(const std::string& signerCommonName) {
    return std::string(kRequirementPrefix) + signerCommonName + "\"";
}

std::optional<std::string> parseRequirement(const std::string& text) {
    const std::string prefix = kRequirementPrefix;
    if (text.size() < prefix.size() + 1 || text.compare(0, prefix.size(), prefix) != 0 ||
        text.back() != '"') {
        return std::nullopt;
    }
    std::string name = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    if (name.empty() || name.find('"') != std::string::npos) return std::nullopt;
    return name;
}

std::optional<std::filesystem::path> signaturePath(const std::filesystem::path& executable) {
    const auto macos = executable.parent_path();
    const auto contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    auto name = executable.filename().string();
    return contents / "_CodeSignature" / (name + ".p7s");
}

Status openSignatureFile(const std::filesystem::path& path, UniqueFd& fd) {
    fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT || errno == ENOTDIR ? Status::NoSignature : Status::BadSignature;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fd.reset();
        return Status::BadSignature;
    }
    return Status::Valid;
}

UniqueFd openAnchorFile(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !safeOwnerAndMode(st)) return UniqueFd();
    return fd;
}

namespace {

// A peer's smaps past this is refused rather than read: a few thousand mappings of the agent
// take well under 1 MiB.
constexpr std::size_t kMaxSmapsBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxStatusBytes = 64 * 1024;

FileIdentity identityOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size,
            std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
            std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

// Code the kernel itself maps into every process.
bool isKernelMapping(std::string_view path) {
    return path == "[vdso]" || path == "[vsyscall]" || path == "[uprobes]";
}

// One block of /proc/<pid>/smaps: its header line's fields and its Anonymous: figure.
struct Mapping {
    std::string range;
    bool executable = false;
    std::string path;
    long anonymousKB = 0;
};

Status checkMapping(int procDir, const Mapping& m) {
    if (!m.executable || isKernelMapping(m.path)) return Status::Valid;
    // Anonymous code, memory files, deleted files and anything not a path on disk.
    if (m.path.empty() || m.path[0] != '/' || m.path.rfind("/memfd:", 0) == 0 ||
        m.path.ends_with(" (deleted)")) {
        return Status::UnsafeMapping;
    }
    // Pages copied on write: the file's code was changed in this process's memory.
    if (m.anonymousKB != 0) return Status::UnsafeMapping;
    struct stat st {};
    // map_files names the mapped file itself, whatever happened to its path since.
    const std::string mapFile = "map_files/" + m.range;
    if (::fstatat(procDir, mapFile.c_str(), &st, 0) != 0)
        return errno == ENOENT || errno == ESRCH ? Status::ProcessGone : Status::UnsafeMapping;
    if (!safeMappedFile(st) || st.st_nlink == 0) return Status::UnsafeMapping;
    return Status::Valid;
}

// Header lines open a block ("start-end perms offset dev inode [path]") and are parsed into
// `opened`; the others are "Key:  value ..." lines of the block above them, `current`.
bool parseSmapsLine(std::string_view line, Mapping& current, Mapping& opened) {
    const std::size_t space = line.find(' ');
    const std::string_view first = line.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    auto skipBlanks = [](std::string_view& v) {
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    };
    if (first.empty() || first.back() == ':') {
        if (first == "Anonymous:") {
            skipBlanks(rest);
            long kb = 0;
            for (char c : rest) {
                if (c < '0' || c > '9' || kb > (1L << 40)) break;
                kb = kb * 10 + (c - '0');
            }
            current.anonymousKB = kb;
        }
        return false;
    }
    opened = Mapping{};
    opened.range = std::string(first);
    // perms, offset, dev, inode; the path is what follows after the blanks.
    for (int field = 0; field < 4; ++field) {
        const std::size_t end = rest.find(' ');
        if (field == 0) {
            const std::string_view perms = rest.substr(0, end);
            opened.executable = perms.size() >= 3 && perms[2] == 'x';
        }
        rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    }
    skipBlanks(rest);
    opened.path = std::string(rest);
    return true;
}

// Reads smaps in pieces, bounded, and checks each executable mapping as its block ends.
Status checkMappings(int procDir) {
    Fd smaps(::openat(procDir, "smaps", O_RDONLY | O_CLOEXEC));
    if (!smaps) return Status::ProcessGone;
    std::string pending;
    char buffer[64 * 1024];
    std::size_t total = 0;
    Mapping current, opened;
    bool haveMapping = false;
    for (;;) {
        ssize_t n = ::read(smaps.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Status::ProcessGone;
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
        if (total > kMaxSmapsBytes) return Status::UnsafeMapping;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t begin = 0;
        for (std::size_t nl; (nl = pending.find('\n', begin)) != std::string::npos;
             begin = nl + 1) {
            const std::string_view line(pending.data() + begin, nl - begin);
            if (!parseSmapsLine(line, current, opened)) continue;
            if (haveMapping) {
                if (Status s = checkMapping(procDir, current); s != Status::Valid) return s;
            }
            std::swap(current, opened);
            haveMapping = true;
        }
        pending.erase(0, begin);
    }
    // A process that has exited shows an empty smaps.
    if (!haveMapping) return Status::ProcessGone;
    return checkMapping(procDir, current);
}

Status checkTracer(int procDir) {
    Fd status(::openat(procDir, "status", O_RDONLY | O_CLOEXEC));
    if (!status) return Status::ProcessGone;
    auto text = readWhole(status.get(), kMaxStatusBytes);
    if (!text) return Status::ProcessGone;
    const std::string key = "\nTracerPid:";
    const std::size_t at = text->find(key);
    if (at == std::string::npos) return Status::ProcessGone;
    std::size_t i = at + key.size();
    while (i < text->size() && ((*text)[i] == ' ' || (*text)[i] == '\t')) ++i;
    if (i >= text->size() || (*text)[i] < '0' || (*text)[i] > '9') return Status::ProcessGone;
    return (*text)[i] == '0' ? Status::Valid : Status::Traced;
}

// The pinned /proc/<pid> folder of the token's process, or an empty descriptor when it is
// gone. The folder stays bound to the process it was opened for; the pidfd check after the
// open shows that process is the peer.
Fd openProcFolder(const AuditToken& token) {
    if (!token.isAlive()) return Fd();
    const std::string procPath = "/proc/" + std::to_string(token.pid);
    Fd dir(::open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || !token.isAlive()) return Fd();
    return dir;
}

Status checkPeerIn(int procDir, const AuditToken& token, const FileIdentity* executable) {
    if (Status s = checkTracer(procDir); s != Status::Valid) return s;
    if (Status s = checkMappings(procDir); s != Status::Valid) return s;
    if (executable) {
        struct stat st {};
        if (::fstatat(procDir, "exe", &st, 0) != 0) return Status::ProcessGone;
        if (identityOf(st) != *executable) return Status::ImageChanged;
    }
    return token.isAlive() ? Status::Valid : Status::ProcessGone;
}

}  // namespace

bool SignatureCache::contains(const FileIdentity& executable, const FileIdentity& anchor,
                              const std::string& requirement) const {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.executable == executable && e.anchor == anchor && e.requirement == requirement)
            return true;
    }
    return false;
}

void SignatureCache::insert(const FileIdentity& executable, const FileIdentity& anchor,
                            const std::string& requirement) {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.executable == executable && e.anchor == anchor && e.requirement == requirement)
            return;
    }
    if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
    entries_.push_back({executable, anchor, requirement});
}

Status checkRunningPeer(const AuditToken& token, const FileIdentity* executable) {
    Fd dir = openProcFolder(token);
    if (!dir) return Status::ProcessGone;
    return checkPeerIn(dir.get(), token, executable);
}

// The helper runs with no environment and sees only the three descriptors.
Status checkSignatureWithHelper(const std::filesystem::path& checker,
                                const std::string& requirement, int executableFd, int signatureFd,
                                int anchorFd, std::chrono::milliseconds limit) {
    if (checker.empty()) return Status::CheckFailed;
    SpawnOptions options;
    options.environment = std::vector<std::string>{};
    options.discardOutput = true;
    options.reap = false;
    options.passFds = {{executableFd, kCheckedExecutableFd},
                       {signatureFd, kCheckedSignatureFd},
                       {anchorFd, kCheckedAnchorFd}};
    const SpawnResult started = spawnProgram(checker.string(), {requirement}, options);
    if (!started.launched) return Status::CheckFailed;
    const auto status = waitOrKill(started.pid, limit);
    if (!status || !WIFEXITED(*status)) return Status::CheckFailed;
    const int code = WEXITSTATUS(*status);
    if (code > static_cast<int>(Status::CheckFailed)) return Status::CheckFailed;
    return static_cast<Status>(code);
}

Status validateProcess(const AuditToken& token, const std::string& requirement,
                       const std::filesystem::path& anchorFile,
                       const std::filesystem::path& checker, std::chrono::milliseconds limit,
                       SignatureCache* cache, FileIdentity* executable) {
    if (!parseRequirement(requirement)) return Status::BadRequirement;
    Fd dir = openProcFolder(token);
    if (!dir) return Status::ProcessGone;
    if (Status s = checkPeerIn(dir.get(), token, nullptr); s != Status::Valid) return s;

    Fd exe(::openat(dir.get(), "exe", O_RDONLY | O_CLOEXEC));
    char link[4096];
    ssize_t n = ::readlinkat(dir.get(), "exe", link, sizeof link - 1);
    if (exe.get() < 0 || n <= 0) return Status::ProcessGone;
    const std::string exePath(link, static_cast<std::size_t>(n));
    struct stat st {};
    if (::fstat(exe.get(), &st) != 0) return Status::ProcessGone;
    if (!safeMappedFile(st)) return Status::UnsafeMapping;
    if (!token.isAlive()) return Status::ProcessGone;
    const FileIdentity image = identityOf(st);

    Fd anchor = openAnchorFile(anchorFile);
    struct stat anchorStat {};
    if (!anchor || ::fstat(anchor.get(), &anchorStat) != 0) return Status::AnchorUnavailable;
    const FileIdentity anchorIdentity = identityOf(anchorStat);

    Status result = Status::Valid;
    if (!cache || !cache->contains(image, anchorIdentity, requirement)) {
        auto sigPath = signaturePath(exePath);
        if (!sigPath) return Status::NoSignature;
        Fd signature;
        if (Status s = openSignatureFile(*sigPath, signature); s != Status::Valid) return s;
        result = checkSignatureWithHelper(checker, requirement, exe.get(), signature.get(),
                                          anchor.get(), limit);
        if (result == Status::Valid && cache) cache->insert(image, anchorIdentity, requirement);
    }
    if (result != Status::Valid) return result;
    if (!token.isAlive()) return Status::ProcessGone;
    if (executable) *executable = image;
    return Status::Valid;
}

}  // namespace platform::security
