#include "Shared/FileAttributes.h"
#include "Platform/FileIO.h"
#include "Platform/UniqueFd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Shared/Format.h"
#include "Shared/Logging.h"

namespace sentrel {

namespace {

using Fd = platform::UniqueFd;

// The item a path names, as a descriptor of its folder and its own name, so the item itself
// is reached without following a link that it might be.
struct Item {
    Fd parent;
    std::string name;
};

std::optional<Item> openItem(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (trimmed.empty()) return std::nullopt;
    std::string folder;
    std::string name;
    if (trimmed == "/") {
        folder = "/";
        name = ".";
    } else if (auto slash = trimmed.rfind('/'); slash == std::string::npos) {
        folder = ".";
        name = trimmed;
    } else {
        folder = slash == 0 ? "/" : trimmed.substr(0, slash);
        name = trimmed.substr(slash + 1);
    }
    Fd parent(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return std::nullopt;
    return Item{std::move(parent), std::move(name)};
}

// Opens a folder below `at` for listing; refuses a link and anything that is no folder.
Fd openFolder(int at, const std::string& name) {
    return Fd(
        ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

bool isNotAFolder(int error) {
    return error == ENOTDIR || error == ELOOP || error == ENOENT;
}

using platform::WalkStep;

// Pre-order walk of everything below `top`. `visit` gets each item's folder, name and path
// relative to the top before a folder among them is opened (a mode change may be what lets
// it open); `cannotOpen` decides whether a sub-folder that cannot be opened stops the walk.
bool walkTree(const Fd& top,
              const std::function<WalkStep(int, const std::string&, const std::string&)>& visit,
              const std::function<WalkStep(const std::string&, int)>& cannotOpen) {
    platform::TreeWalk walk;
    walk.visit = [&](const platform::TreeEntry& e) { return visit(e.folder, e.name, e.path); };
    walk.failed = [&](const platform::TreeEntry& e, int error) {
        // Gone since the listing: nothing left to change.
        return error == ENOENT ? WalkStep::Continue : cannotOpen(e.path, error);
    };
    return platform::walkTree(top.get(), walk);
}

std::string ownershipText(gid_t group, uid_t owner) {
    return sformat("{NSFileGroupOwnerAccountID = %d; NSFileOwnerAccountID = %d;}",
                   static_cast<unsigned long>(group), static_cast<unsigned long>(owner));
}

std::string permissionsText(mode_t mode) {
    return sformat("{NSFilePosixPermissions = %d;}", static_cast<unsigned long>(mode));
}

}  // namespace

bool setFileOwner(const std::string& path, gid_t groupID, uid_t ownerID, bool recursive) {
    const std::string attributes = ownershipText(groupID, ownerID);
    auto fail = [&](const std::string& itemPath) {
        logMsg(LOG_ERR, sformat("failed to set ownership for %@ (%@)", itemPath, attributes));
        return false;
    };

    auto item = openItem(path);
    // A link is given the owner itself; its target is never touched.
    if (!item || ::fchownat(item->parent.get(), item->name.c_str(), ownerID, groupID,
                            AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(path);
    }
    if (!recursive) return true;

    std::string root = path;
    if (root.empty() || root.back() != '/') root += '/';

    Fd top = openFolder(item->parent.get(), item->name);
    if (!top.valid()) {
        // A file or a link has nothing below it.
        if (isNotAFolder(errno)) return true;
        return fail(path);
    }
    return walkTree(
        top,
        [&](int folder, const std::string& name, const std::string& relative) {
            if (::fchownat(folder, name.c_str(), ownerID, groupID, AT_SYMLINK_NOFOLLOW) != 0) {
                fail(root + relative);
                return WalkStep::Stop;
            }
            return WalkStep::Continue;
        },
        // Contents that cannot be listed would silently keep their old owner.
        [&](const std::string& relative, int) {
            fail(root + relative);
            return WalkStep::Stop;
        });
}

bool setFilePermissions(const std::string& path, mode_t mode, bool recursive) {
    const std::string attributes = permissionsText(mode);
    auto item = openItem(path);
    if (!item) {
        logMsg(LOG_ERR, sformat("failed to set permissions for %@ (%@)", path, attributes));
        return false;
    }

    if (recursive) {
        std::string base = path;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        if (base != "/") base += '/';

        Fd top = openFolder(item->parent.get(), item->name);
        // A top that cannot be listed is passed over like any unreadable folder.
        if (top.valid()) {
            bool done = walkTree(
                top,
                [&](int folder, const std::string& name, const std::string& relative) {
                    if (::fchmodat(folder, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) {
                        return WalkStep::Continue;
                    }
                    int error = errno;
                    struct stat st {};
                    // Links have no mode of their own; their targets are not ours to change.
                    if (error == EOPNOTSUPP &&
                        ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(st.st_mode)) {
                        return WalkStep::Continue;
                    }
                    logMsg(LOG_ERR, sformat("failed to set permissions for %@ (%@), %@",
                                            base + relative, attributes, std::strerror(error)));
                    return WalkStep::Stop;
                },
                [](const std::string&, int) { return WalkStep::Continue; });
            if (!done) return false;
        }
    }

    // The top item last; a top that is itself a link is refused rather than followed.
    if (::fchmodat(item->parent.get(), item->name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
        logMsg(LOG_ERR, sformat("failed to set permissions for %@ (%@)", path, attributes));
        return false;
    }
    return true;
}

}  // namespace sentrel
