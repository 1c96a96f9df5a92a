#pragma once
// The folders of the user's home that installing may make (Library and the two beneath it
// that the product uses), taken back at uninstall when nothing is left in them.

#include <filesystem>

namespace sentrel::installer {

// Removes, deepest first, each of "Library/Application Support", "Library/Preferences" and
// "Library" beneath the home that is an empty folder. A folder that holds anything, or a
// link, stays. Never follows a link on the way.
void removeEmptyHomeFolders(const std::filesystem::path& home);

}  // namespace sentrel::installer
