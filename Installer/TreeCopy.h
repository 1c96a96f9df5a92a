#pragma once
// Copying a bundle as root onto a fresh destination: links inside the source are copied as
// links (never followed out of it), files are created exclusively, and the destination folder
// must not exist yet.

#include <filesystem>
#include <string>
#include <vector>

namespace sentrel::installer {

// Copies the folder `source` to `destinationParent`/`name`. Modes keep their permission bits;
// set-user-id, set-group-id and sticky bits are dropped, so a copy never grants what the
// installer sets itself. Extended attributes of the user namespace come along, others never. False
// with a description in `error`; what was copied stays.
bool copyTree(const std::filesystem::path& source, const std::filesystem::path& destinationParent,
              const std::string& name, std::string& error);

// Every path in the tree (the root first), without following links.
std::vector<std::string> listTree(const std::filesystem::path& root);

}  // namespace sentrel::installer
