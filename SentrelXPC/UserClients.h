#pragma once
// How many power-management user clients each process has created, from the registry's
// root domain children.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Registry.h"
#include "SentrelXPC/MachSenders.h"

namespace sentrel {

// The creator's process id from a creator text such as "pid 812, coreaudiod": the second of
// the fields split at spaces and commas. nullopt when the text has fewer than 4 fields or the
// id reads as 0.
std::optional<pid_t> parseCreatorText(std::string_view text);

// Walks the root domain's direct children, counting each child once for its creator. Every
// handle is released, also when the walk ends early.
CountTable enumDomainUserClients(platform::Registry& registry);

// For the registry's report of a sound server it could not ask (an empty text once it answers):
// logs the reason at the error level when the failure starts or the reason changes, not on
// every pass.
std::function<void(const std::string&)> soundServerFailureLog();

}  // namespace sentrel
