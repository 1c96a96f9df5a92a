#pragma once
// Descriptor-based work on folder trees for a root process, where parts of a tree may belong
// to a user who can change them while we work: every step below a trusted folder goes through
// platform::openBeneath and platform::walkTree, so no symbolic link and no rename race can
// move an operation outside the tree it was aimed at.

#include "Platform/FileIO.h"
#include "Platform/UniqueFd.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace sentrel::installer {

using UniqueFd = platform::UniqueFd;

// Deepest folder nesting we walk; a deeper tree is refused rather than exhausting
// descriptors or the stack.
inline constexpr int kMaxTreeDepth = platform::kMaxTreeDepth;

// Owner given to folders that a walk creates.
struct NewFolderOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// "<what>: <the error's text>".
std::string fileError(const std::string& what, int error);

// The path of an entry met on a walk of the folder at `top` (`top` itself for the top).
std::string walkedPath(const std::string& top, const platform::TreeEntry& entry);
// What went wrong where a walk could not go in: the error, or a folder nested past maxDepth.
std::string walkFailure(const std::string& top, const platform::TreeEntry& entry, int error,
                        int maxDepth);

// Opens a folder whose path only root or the administrator controls (/Applications, a home
// folder named by the password database). Links in it are followed.
UniqueFd openTrustedFolder(const std::filesystem::path& path, std::string& error);

// Opens the folder `relative` beneath `base`, component by component, never following a link.
// With `create`, missing folders are made (mode 0755) and given that owner.
UniqueFd openBeneath(int base, const std::filesystem::path& relative, std::string& error,
                     const std::optional<NewFolderOwner>& create = std::nullopt);

// True when something (file, folder or link) is at `relative` beneath `base`.
bool existsBeneath(int base, const std::filesystem::path& relative);

// Number of entries in the folder (without "." and ".."); nullopt when it cannot be listed.
std::optional<std::size_t> countEntries(int folder);

// Gives the folder and everything beneath it to uid:gid. Links are changed as links and never
// descended into. Files and links that root owns (the service's allow-list and its
// replacements in the making) are left as they are: root never hands its files to the user.
bool chownTree(int folder, uid_t uid, gid_t gid, std::string& error);

}  // namespace sentrel::installer
