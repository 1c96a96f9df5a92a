#pragma once
// Makes the installed product part of the desktop: a launcher for the preferences program in
// the application menu and its icon in the hicolor theme, taken from the product bundle's
// Resources/desktop, and taken away again at uninstall.

#include <filesystem>
#include <string>
#include <vector>

namespace sentrel::installer {

inline constexpr const char* kDesktopId = "com.kestrova.Sentrel";
// Where the desktop looks for launchers and themed icons.
inline constexpr const char* kSystemDataRoot = "/usr/share";

// The files put in place, as (name in the bundle's Resources/desktop, path below dataRoot).
struct DesktopFile {
    std::string source;
    std::filesystem::path target;
};
std::vector<DesktopFile> desktopFiles();

// Copies each file (mode 0644, replaced atomically) and refreshes the desktop's caches where
// their tools are installed. False with the reason when a file could not be put in place.
bool installDesktopIntegration(const std::filesystem::path& productBundle, std::string& error,
                               const std::filesystem::path& dataRoot = kSystemDataRoot);
// Removes what install put there; a file already gone is no failure.
bool removeDesktopIntegration(std::string& error,
                              const std::filesystem::path& dataRoot = kSystemDataRoot);

}  // namespace sentrel::installer
