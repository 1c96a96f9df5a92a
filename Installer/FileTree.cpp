#include "Installer/FileTree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Platform/FileIO.h"
#include "Shared/Format.h"

namespace sentrel::installer {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY;

// Gives one file or link, decided and done on the same inode: a name swapped meanwhile (the
// service replaces its allow-list by rename) takes nothing along. Root's own files stay root's,
// at every moment: the allow-list is never the user's, not even for the length of a walk.
// False with errno on failure; an item gone meanwhile is no failure.
bool giveItem(int folder, const std::string& name, uid_t uid, gid_t gid) {
    UniqueFd item(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!item) return errno == ENOENT;
    struct stat st {};
    if (::fstat(item.get(), &st) != 0) return false;
    if (st.st_uid == 0) return true;
    return ::fchownat(item.get(), "", uid, gid, AT_EMPTY_PATH) == 0;
}

}  // namespace

std::string fileError(const std::string& what, int error) {
    return sformat("%@: %@", what, std::strerror(error));
}

std::string walkedPath(const std::string& top, const platform::TreeEntry& entry) {
    return entry.path.empty() ? top : top + "/" + entry.path;
}

std::string walkFailure(const std::string& top, const platform::TreeEntry& entry, int error,
                        int maxDepth) {
    if (error == ELOOP && entry.depth > maxDepth)
        return sformat("%@: folders nested too deeply", walkedPath(top, entry));
    return fileError(walkedPath(top, entry), error ? error : EIO);
}

UniqueFd openTrustedFolder(const std::filesystem::path& path, std::string& error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) error = fileError(path.string(), errno);
    return fd;
}

UniqueFd openBeneath(int base, const std::filesystem::path& relative, std::string& error,
                     const std::optional<NewFolderOwner>& create) {
    auto refused = [&](const std::string& where, int code) {
        error = code == EXDEV ? sformat("%@: no parent references allowed", where)
                              : fileError(where, code);
        return UniqueFd();
    };
    if (!create) {
        UniqueFd folder = platform::openBeneath(base, relative.relative_path(), kFolderFlags);
        if (!folder) return refused(relative.empty() ? "." : relative.string(), errno);
        return folder;
    }
    UniqueFd current = platform::openBeneath(base, "", kFolderFlags);
    if (!current) return refused(".", errno);
    std::filesystem::path walked;
    for (const auto& component : relative.relative_path()) {
        std::string name = component.string();
        if (name.empty() || name == ".") continue;
        walked /= component;
        UniqueFd next = platform::openBeneath(current.get(), name, kFolderFlags);
        if (!next && errno == ENOENT) {
            if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
                return refused(walked.string(), errno);
            }
            next = platform::openBeneath(current.get(), name, kFolderFlags);
            // Set on the opened folder, so the owner goes where the walk goes.
            if (next && ::fchown(next.get(), create->uid, create->gid) != 0) {
                return refused(walked.string(), errno);
            }
        }
        if (!next) return refused(walked.string(), errno);
        current = std::move(next);
    }
    return current;
}

bool existsBeneath(int base, const std::filesystem::path& relative) {
    std::string error;
    std::filesystem::path parent = relative.parent_path();
    UniqueFd folder = openBeneath(base, parent, error);
    if (!folder) return false;
    std::string name = relative.filename().string();
    if (name.empty()) return true;
    struct stat st;
    return ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<std::size_t> countEntries(int folder) {
    auto names = platform::folderEntries(folder);
    if (!names) return std::nullopt;
    return names->size();
}

bool chownTree(int folder, uid_t uid, gid_t gid, std::string& error) {
    using platform::WalkStep;
    if (::fchown(folder, uid, gid) != 0) {
        error = fileError(".", errno);
        return false;
    }
    // A failure is noted and the walk goes on: as much as can be given is given.
    bool ok = true;
    auto failed = [&](const std::string& message) {
        error = message;
        ok = false;
        return WalkStep::Skip;
    };
    platform::TreeWalk walk;
    walk.enter = [&](const platform::TreeEntry& e, int fd) {
        if (::fchown(fd, uid, gid) != 0) return failed(fileError(walkedPath(".", e), errno));
        return WalkStep::Continue;
    };
    walk.other = [&](const platform::TreeEntry& e) {
        if (!giveItem(e.folder, e.name, uid, gid)) failed(fileError(walkedPath(".", e), errno));
        return WalkStep::Continue;
    };
    walk.failed = [&](const platform::TreeEntry& e, int code) {
        if (code == ENOENT) return WalkStep::Continue;  // gone meanwhile: nothing left to give
        failed(walkFailure(".", e, code, walk.maxDepth));
        return WalkStep::Continue;
    };
    walk.maxDepth = kMaxTreeDepth;
    platform::walkTree(folder, walk);
    return ok;
}

}  // namespace sentrel::installer
