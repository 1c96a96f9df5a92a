/*
 * Copies a folder tree through open descriptors, and lists one by path. copyTree opens the source,
 * makes the new top folder and hands both descriptors to copyFolder, whose callbacks on the tree
 * walk do the rest: entering a folder creates its counterpart, other entries go through copyOther,
 * and leaving a folder sets its mode. Files and folders start private to their owner and get their
 * final mode last. A failed step stops the copy with a description in `error`; attributes alone
 * are dropped silently.
 */
#include "Installer/TreeCopy.h"
#include "Platform/FileIO.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Installer/FileTree.h"
#include "Shared/Format.h"

namespace sentrel::installer {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Masking 04755 with this gives 0755: the set-user-id bit goes, read, write and execute stay.
constexpr mode_t kPermissionBits = 0777;

// The user namespace's extended attributes (a download's quarantine mark among them), as a
// whole-tree copy carries them; the install clears them again with xattr. Other namespaces
// never travel: a security.capability copied onto a root-owned file would grant privileges.
// What the destination cannot keep is left behind.
void copyUserAttributes(int from, int to) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    // Without a buffer the call only reports the size needed. Zero (no attributes) and -1 (they
    // cannot be listed) both end here, and the copy goes on.
    if (size <= 0) return;
    std::vector<char> names(static_cast<std::size_t>(std::min<ssize_t>(size, XATTR_LIST_MAX)));
    size = ::flistxattr(from, names.data(), names.size());
    if (size <= 0) return;
    std::vector<char> value;
    // The list holds NUL-terminated names back to back: "user.a" and "user.bc" fill 15 bytes, so
    // the loop stands at 0, then 7, and ends at 15.
    for (const char* name = names.data(); name < names.data() + size;
         name += std::strlen(name) + 1) {
        if (std::strncmp(name, "user.", 5) != 0) continue;
        ssize_t length = ::fgetxattr(from, name, nullptr, 0);
        if (length < 0 || length > XATTR_SIZE_MAX) continue;
        value.resize(static_cast<std::size_t>(length));
        length = ::fgetxattr(from, name, value.data(), value.size());
        if (length >= 0) ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0);
    }
}

bool copyFile(int from, int toFolder, const std::string& name, mode_t mode,
              const std::string& where, std::string& error) {
    // O_EXCL fails on an existing name, even a dangling link. Mode 0600 keeps other users out
    // until the contents are in.
    UniqueFd out(::openat(toFolder, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        error = fileError(where, errno);
        return false;
    }
    char buffer[64 * 1024];
    while (true) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = fileError(where, errno);
            return false;
        }
        if (n == 0) break;
        if (!platform::writeAll(out.get(), std::string_view(buffer, static_cast<size_t>(n)))) {
            error = fileError(where, errno);
            return false;
        }
    }
    copyUserAttributes(from, out.get());
    // fchmod sets these exact bits, where a mode given to openat would be cut by the umask: 0775
    // under umask 022 would end as 0755.
    if (::fchmod(out.get(), mode & kPermissionBits) != 0) {
        error = fileError(where, errno);
        return false;
    }
    return true;
}

// Copies one entry that is no folder into the folder `to`.
bool copyOther(int from, const std::string& name, int to, const std::string& path,
               std::string& error) {
    struct stat st;
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = fileError(path, errno);
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        // The entry can change after fstatat: if a link has taken the name by now, O_NOFOLLOW
        // makes the open fail.
        UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in) {
            error = fileError(path, errno);
            return false;
        }
        return copyFile(in.get(), to, name, st.st_mode, path, error);
    }
    if (S_ISLNK(st.st_mode)) {
        // One byte more than the reported length reveals truncation: a 5-byte target gets 6, so a
        // result of 5 is whole, while 6 means the link grew since and ends as EOVERFLOW.
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) {
            error = fileError(path, n < 0 ? errno : EOVERFLOW);
            return false;
        }
        target.resize(static_cast<size_t>(n));
        if (::symlinkat(target.c_str(), to, name.c_str()) != 0) {
            error = fileError(path, errno);
            return false;
        }
        return true;
    }
    error = sformat("%@: not a file, folder or link", path);
    return false;
}

// Copies what is in the folder `from` into the fresh folder `to`; each folder is made, filled
// and then given its mode.
bool copyFolder(int from, int to, const std::string& where, std::string& error) {
    using platform::WalkStep;
    // Kept in step with the walk: enter pushes, leave pops. While a/b is being filled it holds a
    // and b, and destination() gives b; when it is empty, entries land in `to`.
    std::vector<UniqueFd> made;  // the destination of each folder being filled
    auto destination = [&] { return made.empty() ? to : made.back().get(); };
    auto failed = [&](const std::string& path, int code) {
        error = fileError(path, code);
        return WalkStep::Stop;
    };
    platform::TreeWalk walk;
    walk.enter = [&](const platform::TreeEntry& e, int fd) {
        const std::string path = walkedPath(where, e);
        // destination() is still the parent here, as the new folder is pushed only once it is
        // open. The source's mode waits for leave, since a read-only one could block filling the
        // folder.
        if (::mkdirat(destination(), e.name.c_str(), 0700) != 0) return failed(path, errno);
        UniqueFd folder(::openat(destination(), e.name.c_str(), kFolderFlags));
        if (!folder) return failed(path, errno);
        copyUserAttributes(fd, folder.get());
        made.push_back(std::move(folder));
        return WalkStep::Continue;
    };
    walk.leave = [&](const platform::TreeEntry& e, int fd) {
        // Popped first, so the next sibling goes into the parent again; the descriptor closes when
        // this callback returns.
        UniqueFd folder = std::move(made.back());
        made.pop_back();
        struct stat st;
        if (::fstat(fd, &st) != 0 || ::fchmod(folder.get(), st.st_mode & kPermissionBits) != 0)
            return failed(walkedPath(where, e), errno);
        return WalkStep::Continue;
    };
    walk.other = [&](const platform::TreeEntry& e) {
        return copyOther(e.folder, e.name, destination(), walkedPath(where, e), error)
                   ? WalkStep::Continue
                   : WalkStep::Stop;
    };
    walk.failed = [&](const platform::TreeEntry& e, int code) {
        error = walkFailure(where, e, code, walk.maxDepth);
        return WalkStep::Stop;
    };
    return platform::walkTree(from, walk);
}

}  // namespace

bool copyTree(const std::filesystem::path& source, const std::filesystem::path& destinationParent,
              const std::string& name, std::string& error) {
    UniqueFd from(::open(source.c_str(), kFolderFlags));
    if (!from) {
        error = fileError(source.string(), errno);
        return false;
    }
    struct stat st;
    if (::fstat(from.get(), &st) != 0) {
        error = fileError(source.string(), errno);
        return false;
    }
    std::string walkError;
    UniqueFd parent = openTrustedFolder(destinationParent, walkError);
    if (!parent) {
        error = walkError;
        return false;
    }
    std::string destination = (destinationParent / name).string();
    // A fresh folder of our own: an existing destination is never copied into.
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
        error = fileError(destination, errno);
        return false;
    }
    UniqueFd to(::openat(parent.get(), name.c_str(), kFolderFlags));
    if (!to) {
        error = fileError(destination, errno);
        return false;
    }
    // copyFolder handles only what lies beneath the top folder, so that folder's own attributes
    // and mode are set here.
    copyUserAttributes(from.get(), to.get());
    if (!copyFolder(from.get(), to.get(), destination, error)) return false;
    if (::fchmod(to.get(), st.st_mode & kPermissionBits) != 0) {
        error = fileError(destination, errno);
        return false;
    }
    return true;
}

std::vector<std::string> listTree(const std::filesystem::path& root) {
    std::vector<std::string> out;
    UniqueFd folder(::open(root.c_str(), kFolderFlags));
    // A root that is missing or is itself a link gives an empty list, not an error.
    if (!folder) return out;
    out.push_back(root.string());
    platform::TreeWalk walk;
    walk.visit = [&](const platform::TreeEntry& e) {
        out.push_back((root / e.path).string());
        return platform::WalkStep::Continue;
    };
    // What cannot be listed is left out.
    walk.failed = [](const platform::TreeEntry&, int) { return platform::WalkStep::Continue; };
    platform::walkTree(folder.get(), walk);
    return out;
}

}  // namespace sentrel::installer
