#pragma once
// Opening a web page in the console user's browser. The installer runs as root, and a
// browser must never run as root: the page is handed to xdg-open running as that user.

#include <optional>
#include <string>
#include <vector>

#include "Shared/CrashHandOver.h"

namespace sentrel::installer {

inline constexpr const char* kUrlLauncher = "/usr/bin/xdg-open";
inline constexpr const char* kUserSwitcher = "/usr/bin/setpriv";

// Only http and https addresses are opened.
bool isWebAddress(const std::string& url);

// The program and arguments that open `url` for uid:gid (root: through setpriv).
std::vector<std::string> openCommand(const std::string& url, bool asRoot, unsigned uid,
                                     unsigned gid);

// The command that opens `url` now: for root, as the console user with only what reaches
// that user's desktop in its environment. nullopt, with why in whyNot, when the address is
// refused or nobody is at the console.
std::optional<PreparedCommand> openURLCommand(const std::string& url, std::string& whyNot);

// False (and logged) when the address is refused, nobody is at the console, or the launcher
// cannot start.
bool openURL(const std::string& url);

}  // namespace sentrel::installer
