#pragma once
// The file layer: whole reads and writes on a descriptor, retrying interrupted and short
// transfers; the entries of a folder held open; and, for code that works in folders another
// user may change, opening beneath a trusted folder without links, reads checked for owner
// and size, one tree walker and one atomic replace.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/UniqueFd.h"

namespace platform {

// Reads to the end, keeping at most cap bytes (reading stops there). nullopt on a read error,
// with errno set.
inline std::optional<std::string> readUpTo(int fd, std::size_t cap) {
    std::string out;
    char buffer[16384];
    while (out.size() < cap) {
        const std::size_t want = std::min(sizeof buffer, cap - out.size());
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Reads to the end; nullopt on a read error or when the descriptor holds more than cap bytes.
inline std::optional<std::string> readWhole(int fd, std::size_t cap) {
    auto text = readUpTo(fd, cap);
    if (!text || text->size() < cap) return text;
    // At the cap: only a file of exactly cap bytes ends here.
    char extra;
    ssize_t n;
    do {
        n = ::read(fd, &extra, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 0) return std::nullopt;
    return text;
}

// Reads the whole file from its start, whatever the descriptor's position (a descriptor kept
// open reads what the file holds now), into `out`, whose storage is reused. False on a read
// error, with errno set; EFBIG when the file holds more than cap bytes.
inline bool readWholeFromStart(int fd, std::string& out, std::size_t cap) {
    std::size_t have = 0;
    out.resize(std::max<std::size_t>(out.capacity(), 4096));
    for (;;) {
        if (have == out.size()) out.resize(std::min(out.size() * 2, cap + 1));
        const ssize_t n =
            ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        if (have > cap) {
            errno = EFBIG;
            return false;
        }
    }
    out.resize(have);
    return true;
}

// Writes every byte; false on an error (errno set) or when nothing more can be written.
inline bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The names in the folder (without "." and ".."), sorted so every walk visits the same
// order; nullopt, with errno set, when it cannot be listed. The folder's own descriptor is
// left as it was.
inline std::optional<std::vector<std::string>> folderEntries(int folder) {
    // A fresh open of the folder has its own position; a folder we may read but not search
    // is listed through a duplicate of the descriptor, rewound.
    int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0 && errno == EACCES) copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    DIR* dir = ::fdopendir(copy);
    if (dir) ::rewinddir(dir);
    if (!dir) {
        const int saved = errno;
        ::close(copy);
        errno = saved;
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    const int failed = errno;
    ::closedir(dir);
    if (failed != 0) {
        errno = failed;
        return std::nullopt;
    }
    std::sort(names.begin(), names.end());
    return names;
}

// --- Opening without links ---

// Which link a walk may follow after all: called with the folder holding it, its name and
// its own status. Empty: none.
using LinkPermit = std::function<bool(int folder, const std::string& name, const struct stat&)>;

// Opens `relative` beneath the folder `base` with `flags` (and `mode` when it creates),
// following no link at any component and never leaving `base`. An absolute path or a ".."
// component is refused with EXDEV, a link with ELOOP (ENOTDIR where a folder was needed);
// "" and "." open `base` itself. Uses openat2 and walks component by component with
// O_NOFOLLOW where the kernel lacks it (or a filter refuses it), or where `permit` may let a
// link through.
// Not valid, with errno set, on failure.
UniqueFd openBeneath(int base, const std::filesystem::path& relative, int flags, mode_t mode = 0,
                     const LinkPermit& permit = {});

// Tests: make openBeneath walk component by component, as on a kernel without openat2.
void forceComponentWalk(bool on);

// --- Checked reads ---

// What a file must be before its bytes count: a regular file of at most maxBytes, owned by
// `owner` (or by root, with rootMayOwn) when one is named, and, with noOtherWriters, not
// writable by its group or others.
struct FileCheck {
    std::size_t maxBytes = 0;
    std::optional<uid_t> owner;
    bool rootMayOwn = false;
    bool noOtherWriters = false;
};

// Whether the status passes the check (size included).
bool passes(const struct stat& st, const FileCheck& check);

// The whole contents of the open file when it passes the check; nullopt otherwise (errno
// EPERM for a file that fails it, EFBIG for one that grew past the cap while read).
std::optional<std::string> readChecked(int fd, const FileCheck& check);

// Opens the file at `path` for a checked read: read-only, non-blocking (a planted pipe cannot
// hold the caller) and following no link in the last component.
UniqueFd openFileNoFollow(const std::filesystem::path& path);

// Whether the path and every folder above it are root's and writable by nobody else (a sticky
// folder of root's, like /tmp, may be), with no link on the way: what root may run or trust
// because no user can change it.
bool rootsAlonePath(const std::filesystem::path& path);

// --- Walking a tree ---

// Folder nesting a walk goes to by default; deeper is refused rather than exhausting
// descriptors.
inline constexpr int kMaxTreeDepth = 128;

// One entry met on a walk.
struct TreeEntry {
    int folder;               // the folder holding it, open
    const std::string& name;  // its name there
    const std::string& path;  // below the top: "a/b/name"; "" for the top itself
    int depth;                // 1 for the top's own entries; 0 for the top
};

enum class WalkStep { Continue, Skip, Stop };

// What a walk does. Every callback may be empty (Continue).
struct TreeWalk {
    // Every entry in sorted order, before a folder among them is opened. Skip: do not go in.
    std::function<WalkStep(const TreeEntry&)> visit;
    // A folder, opened with O_NOFOLLOW, before and after its entries; Skip on enter leaves
    // its entries out (and leave is not called).
    std::function<WalkStep(const TreeEntry&, int fd)> enter;
    std::function<WalkStep(const TreeEntry&, int fd)> leave;
    // An entry that is no folder: a file, a link (even to a folder), a device, ...
    std::function<WalkStep(const TreeEntry&)> other;
    // A folder that cannot be opened or listed (with errno; ENOENT: gone since the listing),
    // or, with ELOOP, one nested deeper than maxDepth. Empty: Stop.
    std::function<WalkStep(const TreeEntry&, int error)> failed;
    int maxDepth = kMaxTreeDepth;
};

// Walks everything below the folder `top`, depth first, never following a link; iterative,
// so depth costs one descriptor a level and no stack. False when a callback stopped it.
bool walkTree(int top, const TreeWalk& walk);

// --- Atomic replace ---

struct ReplaceOptions {
    mode_t mode = 0644;
    // Given to the new file through its descriptor before its first byte.
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    // Take the process's umask off the mode, as a plain create would.
    bool applyUmask = false;
    // Refuse (EEXIST) rather than replace an existing name.
    bool keepExisting = false;
};

// Puts `bytes` at `name` in the open folder so that the name holds either the old or the new
// contents at every moment: a new file beside it (made exclusively, never through a link),
// synced, renamed over the name, then the folder synced. False with errno set; nothing is
// left behind then.
bool replaceFile(int folder, const std::string& name, std::string_view bytes,
                 const ReplaceOptions& options = {});
// The same for a path; its folder is opened as the path names it.
bool replaceFile(const std::filesystem::path& path, std::string_view bytes,
                 const ReplaceOptions& options = {});

}  // namespace platform
