#pragma once
// killProcess as root: only a process the service named to the asking client, never pid 1,
// the service itself or a program the service started.

#include <sys/types.h>

#include "SentrelXPC/NamedProcesses.h"

namespace sentrel {

// Sends SIGKILL and returns true, or logs why not and returns false: "XPC: refused to kill
// %@ (not named to this client)" for a process it may not end, "XPC: failed to kill %@, with
// %d" when the signal cannot be sent (3: no such process). 0 and negative ids are refused
// without a word.
bool killNamedProcess(NamedProcesses& named, const ProcessIdentity& client, pid_t pid);

}  // namespace sentrel
