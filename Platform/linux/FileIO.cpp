/*
 * Opens, checks, walks and replaces files through folder descriptors, so that a link or a rename
 * along the way does not silently change which file is meant. openBeneath() first splits the path,
 * then lets openat2 resolve it in one call, and falls back to opening one component at a time.
 * Reads check the descriptor already open rather than the path, and replacements are written under
 * a temporary name in the same folder before they take the real one. Failures generally leave
 * their reason in errno, which is why several steps save and restore it.
 */
#include "Platform/FileIO.h"

#include <linux/openat2.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>

namespace platform {

namespace {

// Makes openBeneath() skip openat2 even where the kernel has it; set by forceComponentWalk().
std::atomic<bool> gForceWalk{false};
// Set once the kernel said it has no openat2, so later opens go straight to the walk.
std::atomic<bool> gNoOpenat2{false};

// Closes without losing the errno that explains the failure being returned.
void closeKeepingErrno(UniqueFd& fd) {
    const int saved = errno;
    fd.reset();
    errno = saved;
}

// Fills st as well, which walkBeneath() passes on to the permit. The call may overwrite errno, so
// a caller that needs the old value saves it first.
bool isLink(int folder, const std::string& name, struct stat& st) {
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The components to open, or nullopt (EXDEV) for a path that could leave the folder.
std::optional<std::vector<std::string>> componentsOf(const std::filesystem::path& relative) {
    // EXDEV is also what openat2 reports for a path leaving its base, so callers see one error
    // whichever way the open goes.
    if (relative.has_root_path()) {
        errno = EXDEV;
        return std::nullopt;
    }
    std::vector<std::string> parts;
    for (const auto& component : relative) {
        std::string name = component.string();
        // A trailing slash yields an empty component, so "a/./b/" becomes "a" and "b".
        if (name.empty() || name == ".") continue;
        // Refused even where the path would stay inside, as in "a/../b", so no later step has to
        // resolve a parent.
        if (name == "..") {
            errno = EXDEV;
            return std::nullopt;
        }
        parts.push_back(std::move(name));
    }
    return parts;
}

// -1 with ENOSYS where the kernel has no openat2.
int openat2NoLinks(int base, const std::string& path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        // The lookup is repeated when a signal interrupts it, or when the kernel asks for another
        // try because something moved meanwhile.
        fd = ::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return static_cast<int>(fd);
}

// One component at a time, each relative to the folder before and with O_NOFOLLOW, so no
// link and no rename of a folder above can carry the walk elsewhere.
UniqueFd walkBeneath(int base, const std::vector<std::string>& parts, int flags, mode_t mode,
                     const LinkPermit& permit) {
    // Nothing is left of a path such as ".", so the base itself is opened again.
    if (parts.empty()) return UniqueFd(::openat(base, ".", flags | O_CLOEXEC, mode));
    UniqueFd owned;
    int current = base;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& name = parts[i];
        const bool last = i + 1 == parts.size();
        // Folders on the way need only be passed through, so O_PATH is enough and read permission
        // on them is not required. The caller's flags and mode apply to the last component alone.
        const int want = last ? (flags | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_CLOEXEC);
        UniqueFd next(::openat(current, name.c_str(), want | O_NOFOLLOW, last ? mode : 0));
        struct stat st {};
        if (next && (want & O_PATH) && !(want & O_DIRECTORY) && ::fstat(next.get(), &st) == 0 &&
            S_ISLNK(st.st_mode)) {
            // O_PATH with O_NOFOLLOW opens a link itself; it is still a link met.
            next.reset();
            errno = ELOOP;
        }
        // A link gives ELOOP with O_NOFOLLOW, but ENOTDIR when O_DIRECTORY is asked for too, as
        // for the folders on the way. ENOTDIR can equally mean a plain file, so isLink() decides.
        if (!next && (errno == ELOOP || errno == ENOTDIR)) {
            const int error = errno;
            if (isLink(current, name, st)) {
                if (permit && permit(current, name, st)) {
                    // Opened without O_NOFOLLOW, so the kernel follows the link and the walk goes
                    // on from wherever it leads.
                    next = UniqueFd(::openat(current, name.c_str(), want, last ? mode : 0));
                } else {
                    errno = ELOOP;
                }
            } else {
                // isLink() may have changed errno; the open's own error is the one to report.
                errno = error;
            }
        }
        if (!next) return next;
        // Closes the previous folder only now, after the next component has been opened relative
        // to it. The base is never owned here and stays open.
        owned = std::move(next);
        current = owned.get();
    }
    return owned;
}

}  // namespace

void forceComponentWalk(bool on) {
    gForceWalk = on;
}

// Returns an empty descriptor with errno set on failure. Without a permit, any link in the path
// fails the open; with one, ELOOP from openat2 leads to the walk, where the permit is asked about
// each link.
UniqueFd openBeneath(int base, const std::filesystem::path& relative, int flags, mode_t mode,
                     const LinkPermit& permit) {
    auto parts = componentsOf(relative);
    if (!parts) return UniqueFd();
    if (!gForceWalk && !gNoOpenat2) {
        std::string joined;
        for (const auto& part : *parts) {
            if (!joined.empty()) joined += '/';
            joined += part;
        }
        // openat2 rejects an empty path, so the base is named as ".".
        if (joined.empty()) joined.push_back('.');
        UniqueFd fd(openat2NoLinks(base, joined, flags | O_CLOEXEC, mode));
        if (fd) return fd;
        if (errno == ENOSYS) {
            gNoOpenat2 = true;
        } else if (errno == EPERM) {
            // Some container filters refuse system calls they do not know with EPERM; the
            // walk is as safe, so a genuine EPERM simply comes again from it.
        } else if (!(permit && errno == ELOOP)) {
            // A link met, where some may be followed after all, is looked at one by one.
            return fd;
        }
    }
    return walkBeneath(base, *parts, flags, mode, permit);
}

bool passes(const struct stat& st, const FileCheck& check) {
    if (!S_ISREG(st.st_mode)) return false;
    // The sign is tested before the cast, which would turn a negative size into a huge one. A file
    // of exactly maxBytes passes.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > check.maxBytes) return false;
    // With owner 1000, a file of uid 1000 passes and one of uid 0 passes only with rootMayOwn.
    // With no owner given, ownership is not looked at.
    if (check.owner && st.st_uid != *check.owner && !(check.rootMayOwn && st.st_uid == 0))
        return false;
    if (check.noOtherWriters && (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
    return true;
}

std::optional<std::string> readChecked(int fd, const FileCheck& check) {
    struct stat st {};
    // Looks at the open descriptor, so the file checked is the one read even if its name is given
    // to another meanwhile. The limit is passed to the read too, as the file may grow after this.
    if (::fstat(fd, &st) != 0) return std::nullopt;
    if (!passes(st, check)) {
        errno = EPERM;
        return std::nullopt;
    }
    // Cleared so that a read which fails without an error of its own can be told apart and
    // reported as EFBIG.
    errno = 0;
    auto bytes = readWhole(fd, check.maxBytes);
    if (!bytes && errno == 0) errno = EFBIG;
    return bytes;
}

// O_NONBLOCK keeps the open from hanging on a FIFO with no writer. O_NOFOLLOW concerns the last
// component only; links in the folders above are followed.
UniqueFd openFileNoFollow(const std::filesystem::path& path) {
    return UniqueFd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// Tests every prefix of the path, so "/tmp/x" is checked as "/", "/tmp" and "/tmp/x". A missing
// part, a link, or an owner other than root gives false, and so does an empty path.
bool rootsAlonePath(const std::filesystem::path& path) {
    std::filesystem::path walked;
    for (const auto& part : path) {
        walked /= part;
        struct stat info {};
        if (::lstat(walked.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || info.st_uid != 0)
            return false;
        // In a sticky folder others may add entries but not rename or remove root's, so /tmp with
        // mode 1777 passes though everyone can write to it.
        const bool stickyFolder = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX);
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !stickyFolder) return false;
    }
    return !walked.empty();
}

// Goes depth first with its own stack instead of recursion. Each entry is visited, then opened as
// a folder; those that open are entered, listed and pushed, and left once their names run out. The
// top itself gets neither enter nor leave. False means a step said Stop, which is also what an
// error counts as when there is no failed callback.
bool walkTree(int top, const TreeWalk& walk) {
    struct Frame {
        UniqueFd fd;  // not owned for the top
        int folder;
        std::vector<std::string> names;
        std::size_t next = 0;
        std::string name;
        std::string path;
        int depth;
        int parent;  // the folder holding this one, for leave
    };
    const std::string topName = ".";
    const std::string topPath;
    auto fail = [&](const TreeEntry& entry, int error) {
        return walk.failed ? walk.failed(entry, error) : WalkStep::Stop;
    };

    std::vector<Frame> stack;
    errno = 0;
    auto topNames = folderEntries(top);
    if (!topNames) {
        const int error = errno ? errno : EIO;
        return fail(TreeEntry{top, topName, topPath, 0}, error) != WalkStep::Stop;
    }
    stack.push_back(Frame{UniqueFd(), top, std::move(*topNames), 0, topName, topPath, 0, top});

    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.names.size()) {
            // Moved out before the pop, so the folder's descriptor stays open during leave. The
            // parent's frame is still on the stack, so its descriptor is valid too.
            Frame done = std::move(frame);
            stack.pop_back();
            if (done.depth > 0 && walk.leave &&
                walk.leave(TreeEntry{done.parent, done.name, done.path, done.depth}, done.folder) ==
                    WalkStep::Stop)
                return false;
            continue;
        }
        const std::string name = frame.names[frame.next++];
        const std::string path = frame.path.empty() ? name : frame.path + "/" + name;
        const int folder = frame.folder;
        const int depth = frame.depth + 1;
        const TreeEntry entry{folder, name, path, depth};
        // `frame` may dangle once something is pushed; only the copies above are used.
        WalkStep step = walk.visit ? walk.visit(entry) : WalkStep::Continue;
        if (step == WalkStep::Stop) return false;
        if (step == WalkStep::Skip) continue;

        // The open doubles as the type test: anything that is not a folder, links included, fails
        // with ENOTDIR or ELOOP and goes to other.
        UniqueFd child(::openat(folder, name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!child) {
            const int error = errno;
            if (error == ENOTDIR || error == ELOOP) {
                step = walk.other ? walk.other(entry) : WalkStep::Continue;
            } else {
                step = fail(entry, error);
            }
            if (step == WalkStep::Stop) return false;
            continue;
        }
        // Each level keeps a descriptor open, so the limit bounds those as well. With maxDepth 2,
        // folder "a/b" is entered and folder "a/b/c" is reported as ELOOP.
        if (depth > walk.maxDepth) {
            if (fail(entry, ELOOP) == WalkStep::Stop) return false;
            continue;
        }
        step = walk.enter ? walk.enter(entry, child.get()) : WalkStep::Continue;
        if (step == WalkStep::Stop) return false;
        if (step == WalkStep::Skip) continue;
        errno = 0;
        auto names = folderEntries(child.get());
        if (!names) {
            if (fail(entry, errno ? errno : EIO) == WalkStep::Stop) return false;
            continue;
        }
        // Taken first because the braces below are evaluated left to right, and child has given up
        // its descriptor by the second field.
        const int fd = child.get();
        stack.push_back(
            Frame{std::move(child), fd, std::move(*names), 0, name, path, depth, folder});
    }
    return true;
}

namespace {

// "conf" gives a hidden name such as ".conf.k3ZbQ9xT". The generator is per thread, so no lock is
// needed; a clash is left to the caller's O_EXCL.
std::string temporaryName(const std::string& name) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const char* letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string temp = "." + name + ".";
    for (int i = 0; i < 8; ++i) temp += letters[rng() % 62];
    return temp;
}

mode_t processUmask() {
    // umask() only reads by writing; /proc says it without a window where it is changed.
    UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    auto text = fd ? readUpTo(fd.get(), 16384) : std::nullopt;
    // 022 stands in when /proc cannot be read or has no such field.
    if (!text) return 022;
    auto at = text->find("Umask:");
    if (at == std::string::npos) return 022;
    // The 6 skips "Umask:", and strtoul skips the blank after it; the digits are octal, so "0027"
    // gives 027.
    return static_cast<mode_t>(std::strtoul(text->c_str() + at + 6, nullptr, 8)) & 0777;
}

}  // namespace

// Readers of the name see either the old file or the complete new one, never a part. The name must
// be a single component, as the temporary file is made beside it and a rename works only within
// one file system.
bool replaceFile(int folder, const std::string& name, std::string_view bytes,
                 const ReplaceOptions& options) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    std::string temp;
    UniqueFd file;
    // Only a name already taken is worth another try; other errors end it at once. The file starts
    // as 0600, so nobody else can open it before its owner and mode are set.
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temp = temporaryName(name);
        file = UniqueFd(::openat(folder, temp.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno != EEXIST) return false;
    }
    if (!file) return false;
    // fchmod() ignores the umask, so it is taken off by hand: 0666 with umask 022 becomes 0644.
    const mode_t mode = options.applyUmask ? (options.mode & ~processUmask()) : options.mode;
    bool ok = true;
    if (options.uid || options.gid) {
        // An id of -1 leaves that one unchanged. The owner is set before the mode because chown
        // may clear set-id bits.
        ok = ::fchown(file.get(), options.uid.value_or(static_cast<uid_t>(-1)),
                      options.gid.value_or(static_cast<gid_t>(-1))) == 0;
    }
    // The data is synced before the rename, so a crash cannot leave the name pointing at a file
    // whose contents never reached the disk.
    ok = ok && ::fchmod(file.get(), mode) == 0 && writeAll(file.get(), bytes) &&
         ::fsync(file.get()) == 0;
    if (ok) {
        // Released and closed by hand because close() can still report a write error, which must
        // stop the replacement.
        const int fd = file.release();
        ok = ::close(fd) == 0;
    }
    if (ok) {
        if (options.keepExisting) {
            // link() refuses an existing name, on every file system.
            ok = ::linkat(folder, temp.c_str(), folder, name.c_str(), 0) == 0;
            // Both names now lead to the same file, so dropping the temporary one leaves the file
            // in place.
            if (ok) ::unlinkat(folder, temp.c_str(), 0);
        } else {
            ok = ::renameat(folder, temp.c_str(), folder, name.c_str()) == 0;
        }
    }
    if (!ok) {
        // Saved across the clean-up, so the caller learns why the replacement failed and not how
        // the removal went.
        const int saved = errno;
        closeKeepingErrno(file);
        ::unlinkat(folder, temp.c_str(), 0);
        errno = saved;
        return false;
    }
    // The rename itself lasts only once the folder is on disk.
    ::fsync(folder);
    return true;
}

bool replaceFile(const std::filesystem::path& path, std::string_view bytes,
                 const ReplaceOptions& options) {
    std::filesystem::path parent = path.parent_path();
    // A bare "notes.txt" has no parent part and means the current folder. Links in the parent are
    // followed, but a link at the last component is itself replaced, not its target.
    if (parent.empty()) parent = ".";
    UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return false;
    return replaceFile(folder.get(), path.filename().string(), bytes, options);
}

}  // namespace platform
