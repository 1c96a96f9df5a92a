/*
 * Doubles for the enumerator's view of the system and for the registry, driven by values a test
 * sets. FakeSystem answers tool runs from outputs_, keyed by the whole command line, and records
 * what was run and which errors were logged; mutex_ guards these three, while the other settings
 * are read without it. FakeRegistry gives out a new handle each time and tracks the ones still
 * held, so wrong use of a handle is noticed.
 */
#include "tests/support/EnumeratorDoubles.h"

#include <syslog.h>

#include <stdexcept>

namespace sentrel::test {

// The key must match the command runTool builds, such as the lister's path followed by " -p 400".
// A nullopt text makes that run fail to start, whereas a command never set gives empty output.
void FakeSystem::setListing(pid_t daemon, std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    outputs_[std::string(kFakeLister) + " -p " + std::to_string(daemon)] = std::move(text);
}

void FakeSystem::setSample(pid_t pid, std::string text) {
    std::lock_guard lock(mutex_);
    outputs_[std::string(kFakeSampler) + " " + std::to_string(pid) + " 1"] = std::move(text);
}

std::vector<std::string> FakeSystem::runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
}

std::vector<std::string> FakeSystem::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

int FakeSystem::samplerRuns() const {
    // runs() locks and returns a copy, so no lock is taken here.
    int count = 0;
    for (const std::string& run : runs())
        if (run.rfind(kFakeSampler, 0) == 0) ++count;
    return count;
}

void FakeSystem::reset() {
    std::lock_guard lock(mutex_);
    paths.clear();
    frontmost = 0;
    version.reset();
    sleeps.clear();
    onRun = nullptr;
    onFind = nullptr;
    onSleep = nullptr;
    outputs_.clear();
    runs_.clear();
    errors_.clear();
}

// The functions capture this object, not its values: it must outlive them, and later changes or a
// reset() show through at once.
EnumeratorSystem FakeSystem::system() {
    EnumeratorSystem s;
    s.processPath = [this](pid_t pid) -> std::optional<std::string> {
        const auto found = paths.find(pid);
        if (found == paths.end()) return std::nullopt;
        return found->second;
    };
    s.findProcess = [this](const std::string& path) -> pid_t {
        // The hook comes before the search, so it can make a process appear or vanish just in
        // time.
        if (onFind) onFind(path);
        for (const auto& [pid, running] : paths)
            if (running == path) return pid;
        return 0;
    };
    s.isProcessAlive = [this](pid_t pid) { return paths.count(pid) != 0; };
    s.frontmostApplication = [this] { return frontmost; };
    s.osVersion = [this] { return version; };
    s.runTool = [this](const std::string& path, const std::vector<std::string>& arguments,
                       std::size_t maxOutput) -> std::optional<Bytes> {
        std::string command = path;
        for (const std::string& argument : arguments) command += " " + argument;
        std::optional<std::string> text;
        {
            // The lock ends before onRun is called, so the hook may use the locking setters and
            // getters. The output is already chosen by then; what the hook sets counts from the
            // next run.
            std::lock_guard lock(mutex_);
            runs_.push_back(command);
            auto outputOf = [&](const std::string& asked) {
                const auto found = outputs_.find(asked);
                return found == outputs_.end() ? std::optional<std::string>(std::string())
                                               : found->second;
            };
            // "-p 400" alone has two arguments and gets its listing without a heading. "-p 400 -p
            // 401" has four and gives "target 400", its listing, "target 401" and its listing.
            if (path == kFakeLister && arguments.size() > 2) {
                // Several daemons: one section each, as the lister prints them; it cannot
                // start when it cannot start for one of them.
                text.emplace();
                for (std::size_t i = 0; text && i + 1 < arguments.size(); i += 2) {
                    auto section = outputOf(path + " -p " + arguments[i + 1]);
                    if (section)
                        *text += "target " + arguments[i + 1] + "\n" + *section;
                    else
                        text.reset();
                }
            } else {
                text = outputOf(command);
            }
        }
        if (onRun) onRun(command);
        if (!text) return std::nullopt;
        Bytes bytes(text->begin(), text->end());
        // Longer output is cut at the cap, not refused.
        if (bytes.size() > maxOutput) bytes.resize(maxOutput);
        return bytes;
    };
    s.log = [this](int level, const std::string& message) {
        std::lock_guard lock(mutex_);
        if (level == LOG_ERR) errors_.push_back(message);
    };
    s.sleep = [this](std::chrono::seconds duration) {
        sleeps.push_back(duration);
        if (onSleep) onSleep();
    };
    return s;
}

platform::RegistryHandle FakeRegistry::rootDomain() {
    if (!hasRoot) return 0;
    // next_ only grows, so a released handle is never given out again and its later use can be
    // told apart.
    live_.insert(next_);
    return next_++;
}

std::optional<std::vector<platform::RegistryHandle>> FakeRegistry::children(
    platform::RegistryHandle entry) {
    if (!live_.count(entry)) throw std::logic_error("children of a handle not held");
    // Nullopt is a listing that failed; a registry without creators gives an empty list instead.
    if (!childrenListable) return std::nullopt;
    std::vector<platform::RegistryHandle> handles;
    for (std::size_t i = 0; i < creators.size(); ++i) {
        // Every call makes new handles for the same children, so the map leads each one back to
        // its place in creators.
        childIndex_[next_] = i;
        live_.insert(next_);
        handles.push_back(next_++);
    }
    return handles;
}

std::optional<std::string> FakeRegistry::creatorText(platform::RegistryHandle child) {
    if (!live_.count(child)) throw std::logic_error("creator of a handle not held");
    const std::size_t index = childIndex_.at(child);
    // With throwAt at 2 the third child's read throws; a negative value matches no child.
    if (static_cast<int>(index) == throwAt) throw std::runtime_error("registry read failed");
    return creators[index];
}

void FakeRegistry::release(platform::RegistryHandle handle) {
    // Counts any release of a handle not held at that moment, without throwing.
    if (!live_.erase(handle)) ++doubleReleases_;
}

}  // namespace sentrel::test
