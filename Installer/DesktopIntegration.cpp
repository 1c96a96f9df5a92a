/*
 * Copies a launcher and its icons from the product bundle into the desktop's data folders, and
 * deletes them again. Installing and removing walk the same list from desktopFiles, so a file
 * added there is covered by both. Each source is read whole before its target is written. Both end
 * by running the cache tools on the data root, except that an install that fails partway returns
 * before that.
 */
#include "Installer/DesktopIntegration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Platform/FileIO.h"
#include "Platform/Task.h"
#include "Platform/UniqueFd.h"

namespace sentrel::installer {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

constexpr std::chrono::seconds kCacheToolDeadline{20};

bool writeAtomically(const fs::path& target, const std::string& bytes, std::string& error) {
    std::error_code ec;
    // The outcome in ec is not looked at: replaceFile alone decides whether the file was put in
    // place.
    fs::create_directories(target.parent_path(), ec);
    if (!platform::replaceFile(target, bytes)) {
        error = target.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The caches are only a speed-up where they exist, but a stale icon cache hides a new icon.
void refreshCaches(const fs::path& dataRoot) {
    const std::pair<const char*, std::vector<std::string>> tools[] = {
        {"/usr/bin/update-desktop-database", {"-q", (dataRoot / "applications").string()}},
        {"/usr/bin/gtk-update-icon-cache",
         {"-q", "-t", "-f", (dataRoot / "icons/hicolor").string()}},
    };
    // A tool that is absent, does not start or ends badly is passed over, so it cannot turn a
    // finished install or removal into a failure.
    for (const auto& [tool, arguments] : tools) {
        if (::access(tool, X_OK) != 0) continue;
        platform::SpawnOptions options;
        options.reap = false;
        options.discardOutput = true;
        options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
        auto child = platform::spawnProgram(tool, arguments, options);
        if (child.launched) platform::waitOrKill(child.pid, kCacheToolDeadline);
    }
}

}  // namespace

std::vector<DesktopFile> desktopFiles() {
    const std::string id = kDesktopId;
    // The size moves from the file name to the folder: the source ending in "-48.png" lands in
    // 48x48/apps as plain id + ".png", because an icon theme looks up one name across its size
    // folders.
    return {
        {id + ".desktop", fs::path("applications") / (id + ".desktop")},
        {id + "-48.png", fs::path("icons/hicolor/48x48/apps") / (id + ".png")},
        {id + "-128.png", fs::path("icons/hicolor/128x128/apps") / (id + ".png")},
        {id + ".svg", fs::path("icons/hicolor/scalable/apps") / (id + ".svg")},
    };
}

bool installDesktopIntegration(const fs::path& productBundle, std::string& error,
                               const fs::path& dataRoot) {
    const fs::path sources = productBundle / "Contents/Resources/desktop";
    for (const auto& file : desktopFiles()) {
        std::ifstream in(sources / file.source, std::ios::binary);
        if (!in) {
            error = (sources / file.source).string() + ": missing from the product bundle";
            return false;
        }
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        if (!writeAtomically(dataRoot / file.target, bytes, error)) return false;
    }
    refreshCaches(dataRoot);
    return true;
}

bool removeDesktopIntegration(std::string& error, const fs::path& dataRoot) {
    bool ok = true;
    for (const auto& file : desktopFiles()) {
        const fs::path target = dataRoot / file.target;
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
            // Removal goes on past a failure to delete as much as it can; the first reason is the
            // one reported.
            if (ok) error = target.string() + ": " + std::strerror(errno);
            ok = false;
        }
    }
    refreshCaches(dataRoot);
    return ok;
}

}  // namespace sentrel::installer
