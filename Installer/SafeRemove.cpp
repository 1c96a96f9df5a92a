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

std::string describe(const std::string& what, int error) {
    return sformat("%@: %@", what, std::strerror(error));
}

bool emptyFolder(int folder, int depth, const std::string& where, std::string& error);

bool removeAt(int parent, const std::string& name, int depth, const std::string& where,
              std::string& error) {
    UniqueFd child(::openat(parent, name.c_str(), kFolderFlags));
    if (!child) {
        if (errno != ENOTDIR && errno != ELOOP) {
            error = describe(where, errno);
            return false;
        }
        // Not a folder (or a link to one): the entry itself goes.
        if (::unlinkat(parent, name.c_str(), 0) != 0) {
            error = describe(where, errno);
            return false;
        }
        return true;
    }
    if (!emptyFolder(child.get(), depth + 1, where, error)) return false;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
        error = describe(where, errno);
        return false;
    }
    return true;
}

bool emptyFolder(int folder, int depth, const std::string& where, std::string& error) {
    if (depth > kMaxTreeDepth) {
        error = sformat("%@: folders nested too deeply", where);
        return false;
    }
    // Names are read first, then removed, so the listing is not disturbed by the removal.
    std::optional<std::vector<std::string>> names = platform::folderEntries(folder);
    if (!names) {
        error = describe(where, errno);
        return false;
    }
    for (const auto& name : *names) {
        if (!removeAt(folder, name, depth, where + "/" + name, error)) return false;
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
    if (!removeAt(parent.get(), name, 0, target.string(), itemError)) {
        error = itemError;
        return false;
    }
    return true;
}

}  // namespace sentrel::installer
