#pragma once
// Stand-ins for what the enumerator asks of the system: processes and their paths, the two
// helper tools' outputs, the frontmost application, the clock, and the registry.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Registry.h"
#include "SentrelXPC/EnumeratorSystem.h"

namespace sentrel::test {

inline constexpr const char* kFakeLister = "/fake/portlister";
inline constexpr const char* kFakeSampler = "/fake/sampler";

class FakeSystem {
  public:
    // A running process; every process with a path counts as alive.
    void addProcess(pid_t pid, const std::string& path) { paths[pid] = path; }
    void removeProcess(pid_t pid) { paths.erase(pid); }
    // Port listing printed for "-p <daemon>" (asked about several, the lister prints each's
    // under its "target <pid>" line); nullopt: the lister cannot be started.
    void setListing(pid_t daemon, std::optional<std::string> text);
    // Sampler output for "<pid> 1"; unset: it prints nothing.
    void setSample(pid_t pid, std::string text);

    // Commands run so far, as "<path> <arg> <arg>".
    std::vector<std::string> runs() const;
    std::vector<std::string> errors() const;
    int samplerRuns() const;

    EnumeratorSystem system();
    // Back to no processes, outputs, hooks or records; handed-out systems stay bound.
    void reset();

    std::map<pid_t, std::string> paths;
    pid_t frontmost = 0;
    std::optional<OSVersionRecord> version;
    std::vector<std::chrono::seconds> sleeps;
    // Called with each command before its output is handed back (may block).
    std::function<void(const std::string& command)> onRun;
    // Called with each process search's path.
    std::function<void(const std::string& path)> onFind;
    // Called on each sleep; a test throws from it to leave the loop.
    std::function<void()> onSleep;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::optional<std::string>> outputs_;
    std::vector<std::string> runs_;
    std::vector<std::string> errors_;
};

// A registry whose root has the given children; each child's creator text or none. Checks
// that every handle it handed out comes back exactly once.
class FakeRegistry : public platform::Registry {
  public:
    std::vector<std::optional<std::string>> creators;
    bool hasRoot = true;
    bool childrenListable = true;
    // Index of the child whose creator read throws; -1 for none.
    int throwAt = -1;

    platform::RegistryHandle rootDomain() override;
    std::optional<std::vector<platform::RegistryHandle>> children(
        platform::RegistryHandle entry) override;
    std::optional<std::string> creatorText(platform::RegistryHandle child) override;
    void release(platform::RegistryHandle handle) override;

    std::size_t outstanding() const { return live_.size(); }
    int doubleReleases() const { return doubleReleases_; }
    int handedOut() const { return next_ - 1; }

  private:
    platform::RegistryHandle next_ = 1;
    std::map<platform::RegistryHandle, std::size_t> childIndex_;
    std::set<platform::RegistryHandle> live_;
    int doubleReleases_ = 0;
};

}  // namespace sentrel::test
