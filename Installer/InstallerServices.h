#pragma once
// What the installer's windows reach outside themselves, so tests can stand in for it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Shared/CrashHandOver.h"

namespace sentrel::installer {

struct InstallerServices {
    // The installer bundle's Contents/Resources: interface files and "patrons.txt".
    std::filesystem::path resources;
    std::function<void(const std::string& url)> openURL;
    // The same, made ready to start later without allocating (a crash on the main thread);
    // nullopt when it could not be made.
    std::function<std::optional<PreparedCommand>(const std::string& url)> openURLCommand;
    // Ends the installer from its event loop.
    std::function<void()> quit;
    // Ends it at once, from wherever it is (a crash report on the main thread).
    std::function<void()> terminateNow;
    // Configure's configure: for the action (1 install, 0 uninstall).
    std::function<bool(unsigned long action)> runJob;
    std::function<bool()> isInstalled;
    // Whether the system can draw every character of the UTF-8 text (the status line's
    // pictographs).
    std::function<bool(const std::string& text)> canDraw;
    std::function<std::optional<std::string>()> appVersion;
    std::string productPageURL;
    std::string supportPageURL;
    std::string errorHelpURL;
    // The pause between the working state and the job.
    std::chrono::milliseconds jobPause{1000};
};

// The services of the running installer.
InstallerServices realInstallerServices();

}  // namespace sentrel::installer
