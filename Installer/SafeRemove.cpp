#include "Installer/SafeRemove.h"
#include "Platform/FileIO.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Installer/FileTree.h"
#include "Shared/Format.h"

namespace sentrel::installer {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Removes what is in the folder, deepest first; names are listed before anything goes, so
// the removal does not disturb the listing.
bool emptyFolder(int folder, const std::string& where, std::string& error) {
    using platform::WalkStep;
    auto failed = [&](const std::string& path, int code) {
        error = fileError(path, code);
        return WalkStep::Stop;
    };
    platform::TreeWalk walk;
    // Not a folder (or a link to one): the entry itself goes.
    walk.other = [&](const platform::TreeEntry& e) {
        if (::unlinkat(e.folder, e.name.c_str(), 0) != 0)
            return failed(walkedPath(where, e), errno);
        return WalkStep::Continue;
    };
    walk.leave = [&](const platform::TreeEntry& e, int) {
        if (::unlinkat(e.folder, e.name.c_str(), AT_REMOVEDIR) != 0)
            return failed(walkedPath(where, e), errno);
        return WalkStep::Continue;
    };
    walk.failed = [&](const platform::TreeEntry& e, int code) {
        error = walkFailure(where, e, code, walk.maxDepth);
        return WalkStep::Stop;
    };
    // The folder named is one level down already.
    walk.maxDepth = kMaxTreeDepth - 1;
    return platform::walkTree(folder, walk);
}

bool removeAt(int parent, const std::string& name, const std::string& where, std::string& error) {
    UniqueFd child(::openat(parent, name.c_str(), kFolderFlags));
    if (!child) {
        if (errno != ENOTDIR && errno != ELOOP) {
            error = fileError(where, errno);
            return false;
        }
        // Not a folder (or a link to one): the entry itself goes.
        if (::unlinkat(parent, name.c_str(), 0) != 0) {
            error = fileError(where, errno);
            return false;
        }
        return true;
    }
    if (!emptyFolder(child.get(), where, error)) return false;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
        error = fileError(where, errno);
        return false;
    }
    return true;
}

}  // namespace

bool removeTree(const std::filesystem::path& base, const std::filesystem::path& relative,
                std::string& error) {
    std::filesystem::path target = base / relative;
    std::string name = relative.filename().string();
    if (name.empty() || name == "." || name == "..") {
        error = sformat("%@: not a removable name", target.string());
        return false;
    }
    std::string walkError;
    UniqueFd top = openTrustedFolder(base, walkError);
    UniqueFd parent = top ? openBeneath(top.get(), relative.parent_path(), walkError) : UniqueFd();
    if (!parent) {
        error = sformat("%@: %@", target.string(), walkError);
        return false;
    }
    std::string itemError;
    if (!removeAt(parent.get(), name, target.string(), itemError)) {
        error = itemError;
        return false;
    }
    return true;
}

}  // namespace sentrel::installer
