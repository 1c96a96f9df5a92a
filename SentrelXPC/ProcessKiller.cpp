#include "SentrelXPC/ProcessKiller.h"

#include <signal.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Processes.h"
#include "Platform/UniqueFd.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"

namespace sentrel {

namespace {

void logFailure(pid_t pid, int error) {
    logMsg(LOG_ERR, sformat("XPC: failed to kill %@, with %d", pid, error));
}

// Init, the service and the helpers it runs are never the camera user the agent means.
bool isOffLimits(pid_t pid) {
    const pid_t self = ::getpid();
    return pid == 1 || pid == self || platform::proc::parentProcess(pid) == self;
}

}  // namespace

bool killNamedProcess(NamedProcesses& named, const ProcessIdentity& client, pid_t pid) {
    // 0 and negative ids name process groups or everything: never one process.
    if (pid <= 0) return false;
    // The descriptor holds on to this process: what is checked below is what gets the signal,
    // even if the id is reused meanwhile (its start time would then differ).
    platform::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process) {
        logFailure(pid, errno);
        return false;
    }
    const std::optional<ProcessIdentity> now = currentIdentity(pid);
    if (!now) {
        logFailure(pid, ESRCH);
        return false;
    }
    if (isOffLimits(pid) || !named.wasNamed(client, *now)) {
        logMsg(LOG_ERR, sformat("XPC: refused to kill %@ (not named to this client)", pid));
        return false;
    }
    if (::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) != 0) {
        logFailure(pid, errno);
        return false;
    }
    return true;
}

}  // namespace sentrel
