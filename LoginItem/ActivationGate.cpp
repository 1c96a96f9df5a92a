// The alert gate and the allow-list it reads.

#include <syslog.h>
#include <unistd.h>

#include <cassert>

#include "LoginItem/AVMonitor.h"
#include "LoginItem/Preferences.h"
#include "Platform/Dispatch.h"
#include "Shared/Logging.h"
#include "Shared/ProcessQueries.h"

namespace sentrel {

void AVMonitor::generateNotification(const ActivationEventPtr& event) {
    if (!event || !passesAlertGate(event)) return;
    if (auto sink = alertSink()) sink->showAlert(event);
}

AVMonitor::AlertBookkeeping& AVMonitor::alertBookkeeping() {
    // Only the main thread reads or writes it, so it needs no lock.
    assert(platform::dispatch::isMainThread());
    return mainThread_;
}

bool AVMonitor::passesAlertGate(const ActivationEventPtr& event) {
    AlertBookkeeping& book = alertBookkeeping();
    ActivationEventPtr& lastEvent = book.lastEvent;
    pid_t pid = event->processID.value_or(0);
    std::int64_t code = deviceCode(event->device.get());

    // Allowed processes, by the executable link's path alone: a process whose link cannot be
    // read is never taken for an allowed one.
    if (event->status == 1) {
        auto path = pid != 0 ? processPath(pid) : std::nullopt;
        auto list = path ? whiteList() : nullptr;
        if (list) {
            for (const auto& entry : *list) {
                if (entry.processPath == *path && entry.device == code) return false;
            }
        }
    }

    // A deactivation nobody was alerted about.
    if (event->status == 0) {
        bool alerted = false;
        for (const auto& [identifier, alertEvent] : book.activationAlerts) {
            if (alertEvent && alertEvent->device == event->device) {
                alerted = true;
                break;
            }
        }
        if (!alerted) return false;
    }

    // Repeats; the repeat becomes the last event, so a steady stream stays quiet.
    if (lastEvent && lastEvent->processID && event->processID) {
        auto gap = event->timeStamp - lastEvent->timeStamp;
        if (gap < gap.zero()) gap = -gap;
        if (gap < kRepeatWindow && *lastEvent->processID == *event->processID &&
            lastEvent->device == event->device && lastEvent->status == event->status) {
            lastEvent = event;
            return false;
        }
    }

    lastEvent = event;

    if (preference(kPrefDisableInactive) && event->status == 0) return false;
    return true;
}

bool AVMonitor::preference(const std::string& key) const {
    // Read afresh each time: the preferences application may have changed it.
    return Preferences(settings_.homeFolder / kPreferencesRelativePath).boolValue(key);
}

void AVMonitor::loadWhitelist() {
    auto read = readWhitelistFile(whitelistPath(settings_.homeFolder), ::getuid());
    switch (read.outcome) {
        case WhitelistRead::Outcome::Missing:
            return;
        case WhitelistRead::Outcome::Writable:
            logMsg(LOG_ERR, "whitelist is writable, so ignoring!");
            return;
        case WhitelistRead::Outcome::Read:
            break;
    }
    std::shared_ptr<const Whitelist> list;
    if (read.list) list = std::make_shared<const Whitelist>(std::move(*read.list));
    MutexLock lock(lock_);
    whiteList_ = std::move(list);
}

std::shared_ptr<const Whitelist> AVMonitor::whiteList() const {
    MutexLock lock(lock_);
    return whiteList_;
}

}  // namespace sentrel
