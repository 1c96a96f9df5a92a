#pragma once
// Last-resort reports of a fatal signal or an uncaught exception, once per process.

#include <functional>
#include <optional>
#include <string>

#include "Shared/CrashHandOver.h"

namespace sentrel {

// {"errorMsg", "errorSubMsg", "errorURL", "shouldExit"}
struct ErrorWindowRecord {
    std::string errorMsg;
    std::string errorSubMsg;
    std::optional<std::string> errorURL;
    std::optional<bool> shouldExit;
};

// What the full variant hands a report to.
struct CrashHandOver {
    // The installer delegate's displayErrorWindow:. An exception calls it on its own thread;
    // a signal off the main thread calls it on a hand-over thread while the faulting thread
    // waits.
    std::function<void(const ErrorWindowRecord&)> displayErrorWindow;
    // A signal on the main thread leaves no thread to run the delegate on, so what the
    // delegate would do there, open the error help page, is prepared now and started by a
    // process forked now; the installer then ends. nullopt: it only ends.
    std::optional<PreparedCommand> openHelpPage;
};

// Reduced variant (the service): log the report, then end the process.
void installExceptionHandlers();
// Full variant (the installer): log the report, then hand it over as above.
void installExceptionHandlers(CrashHandOver handOver);

// The maker's error help page.
std::string errorHelpURL();

}  // namespace sentrel
