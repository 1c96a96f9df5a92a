#include "SentrelXPC/EnumeratorSystem.h"

#include "Shared/Logging.h"

namespace sentrel {

EnumeratorSystem supportLibrarySystem() {
    EnumeratorSystem system;
    system.processPath = [](pid_t pid) { return getProcessPath(pid); };
    system.findProcess = [](const std::string& path) { return findProcess(path); };
    system.isProcessAlive = [](pid_t pid) { return isProcessAlive(pid); };
    system.isDaemonProcess = [](pid_t pid, const std::string& path) {
        const std::optional<std::string> running = getProcessPath(pid);
        return running && *running == path;
    };
    // The installed service asks its frontmost helper instead (SharedEnumerator).
    system.frontmostApplication = [] { return pid_t{0}; };
    system.osVersion = [] { return getOSVersion(); };
    system.runTool = [](const std::string& path, const std::vector<std::string>& arguments,
                        std::size_t maxOutput) {
        return execTask(path, arguments, true, maxOutput, kHelperRunLimit);
    };
    system.log = [](int level, const std::string& message) { logMsg(level, message); };
    // No sleep: the enumerator's own wait, so its end need not sit out a period.
    return system;
}

}  // namespace sentrel
