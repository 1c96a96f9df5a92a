#pragma once
// Removing a tree as root without ever leaving it: each folder is opened with O_NOFOLLOW
// relative to its parent and emptied with unlinkat, so a link met on the way is removed as a
// link, never followed.

#include <filesystem>
#include <string>

namespace sentrel::installer {

// Removes `relative` beneath the trusted folder `base` with everything in it. The
// components of `relative` are walked without following links. False with a description in
// `error` (also when nothing is there).
bool removeTree(const std::filesystem::path& base, const std::filesystem::path& relative,
                std::string& error);

}  // namespace sentrel::installer
