// Vetting a running peer: the mapping check that keeps preloaded libraries out, and its image
// handed to the signature-check helper, which alone parses the signature.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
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

Status checkMappings(int procDir) {
    Fd maps(::openat(procDir, "maps", O_RDONLY | O_CLOEXEC));
    if (maps.get() < 0) return Status::ProcessGone;
    auto text = readWhole(maps.get(), kMaxMapsBytes);
    if (!text) return Status::ProcessGone;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // start-end perms offset dev inode [path]
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode;
        fields >> range >> perms >> offset >> dev >> inode;
        if (perms.size() < 3 || perms[2] != 'x') continue;
        std::string path;
        std::getline(fields >> std::ws, path);
        // Anonymous code, the vdso and memory files are not backed by a file on disk.
        if (path.empty() || path[0] != '/' || path.rfind("/memfd:", 0) == 0) continue;
        struct stat st {};
        // map_files names the mapped file itself, whatever happened to its path since.
        const std::string mapFile = "map_files/" + range;
        if (::fstatat(procDir, mapFile.c_str(), &st, 0) != 0) {
            if (errno == ENOENT || errno == ESRCH) return Status::ProcessGone;
            if (::stat(path.c_str(), &st) != 0) return Status::UnsafeMapping;
        }
        if (!safeMappedFile(st)) return Status::UnsafeMapping;
    }
    return Status::Valid;
}

}  // namespace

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

Status checkExecutableMappings(const AuditToken& token) {
    if (!token.isAlive()) return Status::ProcessGone;
    const std::string procPath = "/proc/" + std::to_string(token.pid);
    Fd dir(::open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || !token.isAlive()) return Status::ProcessGone;
    Status s = checkMappings(dir.get());
    return token.isAlive() ? s : Status::ProcessGone;
}

Status validateProcess(const AuditToken& token, const std::string& requirement,
                       const std::filesystem::path& anchorFile,
                       const std::filesystem::path& checker, std::chrono::milliseconds limit) {
    if (!parseRequirement(requirement)) return Status::BadRequirement;
    if (!token.isAlive()) return Status::ProcessGone;
    const std::string procPath = "/proc/" + std::to_string(token.pid);
    // This folder stays bound to the process it was opened for; the pidfd check after the
    // open shows that process is the peer.
    Fd dir(::open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || !token.isAlive()) return Status::ProcessGone;

    Status mappings = checkMappings(dir.get());
    if (mappings != Status::Valid) return mappings;

    Fd exe(::openat(dir.get(), "exe", O_RDONLY | O_CLOEXEC));
    char link[4096];
    ssize_t n = ::readlinkat(dir.get(), "exe", link, sizeof link - 1);
    if (exe.get() < 0 || n <= 0) return Status::ProcessGone;
    const std::string exePath(link, static_cast<std::size_t>(n));
    struct stat st {};
    if (::fstat(exe.get(), &st) != 0) return Status::ProcessGone;
    if (!safeMappedFile(st)) return Status::UnsafeMapping;
    if (!token.isAlive()) return Status::ProcessGone;

    auto sigPath = signaturePath(exePath);
    if (!sigPath) return Status::NoSignature;
    Fd signature;
    if (Status s = openSignatureFile(*sigPath, signature); s != Status::Valid) return s;
    Fd anchor = openAnchorFile(anchorFile);
    if (!anchor) return Status::AnchorUnavailable;
    return checkSignatureWithHelper(checker, requirement, exe.get(), signature.get(), anchor.get(),
                                    limit);
}

}  // namespace platform::security
