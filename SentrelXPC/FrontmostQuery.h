#pragma once
// The frontmost application, asked of the frontmost helper: it runs as the console user with
// that user's display and cookie, so the service never speaks to a user's display itself,
// and a display that never answers costs at most the helper's time limit.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sentrel {

inline constexpr const char* kFrontmostHelperName = "sentrel-frontmost";
// An X server answers these few requests in milliseconds.
inline constexpr std::chrono::milliseconds kFrontmostLimit{2000};

// The helper's answer: one decimal process id and a line end; nullopt for anything else.
std::optional<pid_t> parseFrontmostReply(std::string_view output);

// 0 when nobody with a display is at the console, or the helper cannot run, fails, overruns
// or answers nonsense.
pid_t frontmostApplication(const std::string& helperPath,
                           std::chrono::milliseconds limit = kFrontmostLimit);

}  // namespace sentrel
