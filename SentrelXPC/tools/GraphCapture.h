#pragma once
// Camera use as the media server's graph shows it: a running video capture stream linked to a
// camera source. Frames the server copies into ordinary shared memory look like any other
// buffer in the process, so the graph is where such a camera user shows.

#include <sys/types.h>

#include <optional>
#include <string>

#include "Platform/linux/MediaGraphReport.h"

namespace sentrel::signals {

// The finding for the process's running camera stream, or nullopt when it has none.
std::optional<std::string> cameraStreamOf(const platform::media::GraphReport& report, pid_t pid);

// The helper `name` beside this executable, when root alone can change it (the folder was
// vetted with this executable); nullopt otherwise.
std::optional<std::string> siblingHelper(const std::string& name);

}  // namespace sentrel::signals
