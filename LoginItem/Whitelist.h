#pragma once
// Reading the allow-list file, which only the privileged service writes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "LoginItem/Records.h"

namespace sentrel {

using Whitelist = std::vector<WhitelistEntry>;

// The allow-list (paths::kAllowListFile) under a home folder.
std::filesystem::path whitelistPath(const std::filesystem::path& home);

// The entries of an allow-list property list: an array of {"processPath", "device"}
// dictionaries. nullopt when the bytes are no property list or no array; entries without a
// string path are left out (they can match nothing).
std::optional<Whitelist> parseWhitelist(std::span<const std::uint8_t> bytes);

struct WhitelistRead {
    enum class Outcome { Missing, Writable, Read } outcome = Outcome::Missing;
    // For Read: the list, or nullopt when the file could not be parsed.
    std::optional<Whitelist> list;
};

// Reads the file unless the user `uid` may change it: owns it, may write it through its group
// or others bits (or an access list, for a user other than root), or it is a symbolic link.
// The checks and the read use one open descriptor, so the file cannot be swapped between
// them.
WhitelistRead readWhitelistFile(const std::filesystem::path& path, uid_t uid);

}  // namespace sentrel
