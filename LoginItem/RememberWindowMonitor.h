#pragma once
// What the always-allow window needs of the monitor that opened it (no Qt here, so the
// monitor can hand it out).

#include <functional>

#include "Shared/ThreadAnnotations.h"

namespace sentrel {

class RememberWindowController;

struct RememberWindowMonitor {
    // Re-reads the allow-list; called on the service connection's queue.
    std::function<void()> loadWhitelist;
    // The monitor's lock, which guards its list of open windows.
    Mutex* lock = nullptr;
    // Takes the window out of that list; called with the lock held.
    std::function<void(RememberWindowController*)> unregister;
};

}  // namespace sentrel
