#pragma once
// Where the agent looks for capture devices. The agent bundle may carry a "MediaRoots.plist"
// in its Resources that moves the device roots (sysfs, procfs, ALSA's proc tree, dev, udev's
// database, the sound server's runtime folder) to a fixture tree; the installed product has
// none. It is read only when it and
// the folders holding it are root's and writable by nobody else, so the user cannot use it to
// blind the agent.

#include <filesystem>

#include "Platform/Media.h"

namespace sentrel {

inline constexpr const char* kMediaRootsResource = "MediaRoots.plist";

// The folder of the user's PipeWire socket: the session's runtime folder.
std::filesystem::path soundServerRuntimeFolder();

// The settings from that file in resourceFolder, each key that is present and absolute
// replacing the default; the defaults when the file is absent or not trusted.
platform::media::MediaSettings mediaSettingsFrom(const std::filesystem::path& resourceFolder);

// The same for the agent's own bundle.
platform::media::MediaSettings agentMediaSettings();

}  // namespace sentrel
