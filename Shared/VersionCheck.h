#pragma once
// Is a newer release published? Compares our bundle version with the "Sentrel" member of the
// maker's update manifest ("/products.json").

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace sentrel {

std::optional<std::string> getLatestVersion();
// 1 newer version, 0 same or older, -1 failed; latest receives the version or
// "failed to get latest version".
int isNewVersion(std::string& latest);
// The same against a given installed version (getAppVersion() in the overload above).
int isNewVersion(std::string& latest, const std::optional<std::string>& installed);
// Values of the system version: 'sys1' the major, 'sys2' the minor; -1 for anything else.
long getVersion(std::uint32_t selector);

// Numeric string comparison: runs of digits compare by value. <0, 0, >0.
int compareVersionStrings(const std::string& a, const std::string& b);
// Parses a manifest; the "Sentrel" member's "version", or nullopt.
std::optional<std::string> versionFromManifest(const std::string& json);

// Download limits.
inline constexpr long kManifestTimeoutSeconds = 30;
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

}  // namespace sentrel
