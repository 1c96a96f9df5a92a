#pragma once
// Last-resort reports of a fatal signal or an uncaught exception, once per process.

#include <functional>
#include <optional>
#include <string>

namespace sentrel {

// {"errorMsg", "errorSubMsg", "errorURL", "shouldExit"}
struct ErrorWindowRecord {
    std::string errorMsg;
    std::string errorSubMsg;
    std::optional<std::string> errorURL;
    std::optional<bool> shouldExit;
};

// Reduced variant (the service): log the report, then end the process.
void installExceptionHandlers();
// Full variant (the installer): log the report, then hand the record to displayErrorWindow
// (the installer delegate's displayErrorWindow:).
void installExceptionHandlers(std::function<void(const ErrorWindowRecord&)> displayErrorWindow);

// The maker's error help page.
std::string errorHelpURL();

}  // namespace sentrel
