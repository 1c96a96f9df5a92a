#pragma once
// Asking a user's media server for its capture streams, from a root process: the media-graph
// helper runs as that user, with that user's runtime folder as its whole environment, and is
// killed when it has not answered within the limit.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/linux/MediaGraphReport.h"

namespace platform::media {

struct MediaGraphUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::filesystem::path runtimeDir;  // /run/user/<uid> for the console user
};

// The whole run, start to exit, waits at most this long.
inline constexpr std::chrono::milliseconds kMediaGraphLimit{2000};

// nullopt with error set when the helper cannot start, fails, or runs past the limit.
std::optional<GraphReport> askMediaGraph(const std::string& helperPath, const MediaGraphUser& user,
                                         std::chrono::milliseconds limit, std::string& error);

// The console user (seat0's active session) with the runtime folder the system gives it;
// nullopt when nobody is at the console.
std::optional<MediaGraphUser> consoleMediaGraphUser();

}  // namespace platform::media
