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

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string describe(const std::string& what, int error) {
    return sformat("%@: %@", what, std::strerror(error));
}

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

bool chownBelow(int folder, uid_t uid, gid_t gid, int depth, const std::string& where,
                std::string& error) {
    if (depth > kMaxTreeDepth) {
        error = sformat("%@: folders nested too deeply", where);
        return false;
    }
    if (::fchown(folder, uid, gid) != 0) {
        error = describe(where, errno);
        return false;
    }
    auto names = platform::folderEntries(folder);
    if (!names) {
        error = describe(where, errno ? errno : EIO);
        return false;
    }
    bool ok = true;
    for (const auto& name : *names) {
        std::string path = where + "/" + name;
        UniqueFd child(::openat(folder, name.c_str(), kFolderFlags));
        if (child) {
            ok = chownBelow(child.get(), uid, gid, depth + 1, path, error) && ok;
        } else if (errno == ENOTDIR || errno == ELOOP) {
            if (!giveItem(folder, name, uid, gid)) {
                error = describe(path, errno);
                ok = false;
            }
        } else if (errno != ENOENT) {  // gone meanwhile: nothing left to give
            error = describe(path, errno);
            ok = false;
        }
    }
    return ok;
}

}  // namespace

UniqueFd openTrustedFolder(const std::filesystem::path& path, std::string& error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) error = describe(path.string(), errno);
    return fd;
}

UniqueFd openBeneath(int base, const std::filesystem::path& relative, std::string& error,
                     const std::optional<NewFolderOwner>& create) {
    UniqueFd current(::openat(base, ".", kFolderFlags));
    if (!current) {
        error = describe(".", errno);
        return current;
    }
    std::filesystem::path walked;
    for (const auto& component : relative.relative_path()) {
        std::string name = component.string();
        if (name.empty() || name == ".") continue;
        walked /= component;
        if (name == "..") {
            error = sformat("%@: no parent references allowed", walked.string());
            return UniqueFd();
        }
        UniqueFd next(::openat(current.get(), name.c_str(), kFolderFlags));
        if (!next && errno == ENOENT && create) {
            if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
                error = describe(walked.string(), errno);
                return UniqueFd();
            }
            next = UniqueFd(::openat(current.get(), name.c_str(), kFolderFlags));
            // Set on the opened folder, so the owner goes where the walk goes.
            if (next && ::fchown(next.get(), create->uid, create->gid) != 0) {
                error = describe(walked.string(), errno);
                return UniqueFd();
            }
        }
        if (!next) {
            error = describe(walked.string(), errno);
            return UniqueFd();
        }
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
    return chownBelow(folder, uid, gid, 0, ".", error);
}

}  // namespace sentrel::installer
