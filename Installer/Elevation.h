#pragma once
// Re-launching the installer as root. pkexec stands in for the authorization prompt: it
// asks for an administrator's password and then runs the program as root in its own place.

#include <optional>
#include <string>

namespace sentrel::installer {

inline constexpr const char* kElevationTool = "/usr/bin/pkexec";

// The path of the running image (/proc/self/exe). Whoever starts the installer chooses
// argv[0], so that is never what an administrator is asked to run as root.
std::optional<std::string> runningImage();

// Launches `executable` as root, with no arguments, once the administrator has agreed. True
// as soon as the elevated copy runs; its outcome is not waited for. Failures are logged.
bool spawnAsRoot(const std::string& executable, const std::string& tool = kElevationTool);

// The elevated copy starts with pkexec's clean environment: give it the display of the
// caller's console session (DISPLAY and the user's X authority file, or for a Wayland session
// its compositor's socket as WAYLAND_DISPLAY) so its window reaches the caller's desktop.
// Nothing changes when a display is already set.
void adoptCallerDisplay(const std::string& runtimeRoot = "/run/user");

}  // namespace sentrel::installer
