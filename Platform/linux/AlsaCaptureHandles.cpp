/*
 * Lists which processes hold ALSA capture nodes open. The short route reads the owner pid of each
 * capture substream from the kernel's sound tree and then looks only at those processes'
 * descriptors. When the tree leaves a gap, or a named owner turns out to hold no capture node,
 * every process is scanned instead. Both routes collect through addHandlesOf, so a handle is
 * reported only for a descriptor link that names a capture node.
 */
#include "Platform/linux/AlsaCaptureHandles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "Platform/FileIO.h"
#include "Platform/UniqueDir.h"
#include "Platform/UniqueFd.h"

namespace platform {

namespace {

// Empty text is refused, so a name with a missing number, such as "pcmCD0c", does not pass as a
// node.
bool digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Falls back to "?" when the name cannot be read, so the caller still reports the handle. The
// newline the kernel puts after the name is stripped.
std::string commOf(int pidDir) {
    UniqueFd fd(::openat(pidDir, "comm", O_RDONLY | O_CLOEXEC));
    if (!fd) return "?";
    char buffer[64];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) return "?";
    std::string name(buffer, static_cast<std::size_t>(n));
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// The names in a directory; nullopt when it cannot be read.
std::optional<std::vector<std::string>> entries(const std::string& path) {
    UniqueDir dir = openDirectory(path.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir.get()))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    return names;
}

// Adds the process's open capture-node descriptors; false when its descriptors cannot be read.
bool addHandlesOf(int procFd, const char* pidName, pid_t pid, const std::string& deviceDir,
                  std::vector<CaptureHandle>& handles) {
    // Everything else about the process is opened relative to this descriptor. It stays tied to
    // this process, so if the pid is reused meanwhile, later lookups fail instead of describing a
    // stranger.
    UniqueFd pidDir(::openat(procFd, pidName, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pidDir) return false;
    UniqueDir fds =
        openDirectory(UniqueFd(::openat(pidDir.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!fds) return false;
    const int fdDirFd = ::dirfd(fds.get());
    std::string name;
    while (dirent* fd = ::readdir(fds.get())) {
        char target[PATH_MAX];
        // readlinkat adds no terminating zero, so n is the only length. The "." and ".." entries
        // are not links; the call fails for them and they are skipped.
        ssize_t n = ::readlinkat(fdDirFd, fd->d_name, target, sizeof target);
        if (n <= 0 ||
            !isAlsaCaptureNode(std::string_view(target, static_cast<std::size_t>(n)), deviceDir))
            continue;
        // Read at the first match only, so processes without a capture node cost no extra read.
        // Each matching descriptor adds its own entry: a process with two open nodes appears
        // twice.
        if (name.empty()) name = commOf(pidDir.get());
        handles.push_back(CaptureHandle{pid, name});
    }
    return true;
}

// Best effort: a process that exits during the walk, or whose descriptors cannot be read, adds
// nothing and does not stop the others.
std::vector<CaptureHandle> walkEveryProcess(const std::string& procRoot,
                                            const std::string& deviceDir) {
    std::vector<CaptureHandle> handles;
    UniqueFd procFd(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto names = procFd ? entries(procRoot) : std::nullopt;
    if (!names) return handles;
    for (const std::string& name : *names) {
        // Nine digits at most keep the value within a 32-bit int, so atoi cannot overflow.
        if (!digits(name) || name.size() > 9) continue;
        addHandlesOf(procFd.get(), name.c_str(), static_cast<pid_t>(std::atoi(name.c_str())),
                     deviceDir, handles);
    }
    return handles;
}

// The "owner_pid" of an open substream's status; 0 for a closed one, nullopt when the text
// does not say.
std::optional<pid_t> substreamOwner(const std::string& statusPath) {
    UniqueFd fd(::open(statusPath.c_str(), O_RDONLY | O_CLOEXEC));
    auto text = fd ? readUpTo(fd.get(), 4096) : std::nullopt;
    if (!text) return std::nullopt;
    if (text->rfind("closed", 0) == 0) return 0;
    std::size_t at = text->find("owner_pid");
    if (at == std::string::npos) return std::nullopt;
    std::size_t colon = text->find(':', at);
    if (colon == std::string::npos) return std::nullopt;
    std::size_t start = text->find_first_not_of(" \t", colon + 1);
    if (start == std::string::npos) return std::nullopt;
    std::size_t end = text->find_first_not_of("0123456789", start);
    // For "owner_pid   : 1234" followed by a newline, start is at the 1 and end at the newline,
    // giving "1234". If the digits run to the end of the text, end is npos and substr cuts the
    // huge count to what is left.
    std::string_view number = std::string_view(*text).substr(start, end - start);
    if (!digits(number) || number.size() > 9) return std::nullopt;
    const auto pid = static_cast<pid_t>(std::atoi(std::string(number).c_str()));
    // Zero must not get out as a pid, because the caller takes 0 to mean a closed substream.
    if (pid <= 0) return std::nullopt;
    return pid;
}

// The processes that opened the capture substreams of the nodes in deviceDir, from the kernel's
// tree; nullopt when the tree does not tell them all.
std::optional<std::set<pid_t>> captureOwners(const std::string& deviceDir,
                                             const std::string& asoundRoot, bool& anyNode) {
    anyNode = false;
    auto nodes = entries(deviceDir);
    // With no readable device folder anyNode stays false, which the caller takes as no handles
    // rather than as a reason to scan.
    if (!nodes) return std::set<pid_t>{};
    std::set<pid_t> owners;
    for (const std::string& node : *nodes) {
        if (!isAlsaCaptureNode(deviceDir + "/" + node, deviceDir)) continue;
        anyNode = true;
        // pcmC<card>D<device>c
        const std::size_t d = node.find('D');
        // isAlsaCaptureNode has checked the shape, so D is there with digits on both sides. For
        // "pcmC1D0c" d is 5, card is "1", device is "0", and the folder is card1/pcm0c under
        // asoundRoot.
        const std::string card = node.substr(4, d - 4);
        const std::string device = node.substr(d + 1, node.size() - d - 2);
        const std::string pcm = asoundRoot + "/card" + card + "/pcm" + device + "c";
        auto subs = entries(pcm);
        if (!subs) return std::nullopt;
        bool anySub = false;
        for (const std::string& sub : *subs) {
            if (sub.rfind("sub", 0) != 0 || !digits(std::string_view(sub).substr(3))) continue;
            anySub = true;
            auto owner = substreamOwner(pcm + "/" + sub + "/status");
            // One unknown owner voids the whole set: a partial one would look complete and hide a
            // holder from the caller.
            if (!owner) return std::nullopt;
            if (*owner != 0) owners.insert(*owner);
        }
        if (!anySub) return std::nullopt;
    }
    return owners;
}

}  // namespace

// deviceDir is expected without a trailing slash: with "/dev/snd", "/dev/snd/pcmC0D0c" matches and
// "/dev/snd/pcmC0D0p" does not. The length test leaves a leaf of at least one character, so back()
// is valid.
bool isAlsaCaptureNode(std::string_view target, std::string_view deviceDir) {
    if (target.size() <= deviceDir.size() + 1 || target.substr(0, deviceDir.size()) != deviceDir ||
        target[deviceDir.size()] != '/')
        return false;
    std::string_view leaf = target.substr(deviceDir.size() + 1);
    // pcmC<digits>D<digits>c
    if (leaf.substr(0, 4) != "pcmC" || leaf.back() != 'c') return false;
    // The leaf starts with "pcmC" and ends in a small c, so it has at least five characters and
    // the subtraction cannot wrap.
    leaf = leaf.substr(4, leaf.size() - 5);
    std::size_t d = leaf.find('D');
    return d != std::string_view::npos && digits(leaf.substr(0, d)) && digits(leaf.substr(d + 1));
}

std::vector<CaptureHandle> alsaCaptureHandles(const std::string& procRoot,
                                              const std::string& deviceDir,
                                              const std::string& asoundRoot) {
    bool anyNode = false;
    auto owners =
        captureOwners(deviceDir, asoundRoot.empty() ? procRoot + "/asound" : asoundRoot, anyNode);
    // Without a capture node there is nothing to hold, so no process is looked at. When nodes
    // exist but all substreams are closed, the owner set is empty and the loop below adds nothing.
    if (!anyNode) return {};
    if (!owners) return walkEveryProcess(procRoot, deviceDir);
    std::vector<CaptureHandle> handles;
    UniqueFd procFd(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!procFd) return handles;
    for (pid_t owner : *owners) {
        // The count before the call shows whether this owner added a handle. If not, the full walk
        // builds its own list and the partial one is dropped, so no handle is listed twice.
        const std::size_t before = handles.size();
        // An owner that has gone, or that handed its descriptor on: someone else holds it.
        if (!addHandlesOf(procFd.get(), std::to_string(owner).c_str(), owner, deviceDir, handles) ||
            handles.size() == before)
            return walkEveryProcess(procRoot, deviceDir);
    }
    return handles;
}

}  // namespace platform
