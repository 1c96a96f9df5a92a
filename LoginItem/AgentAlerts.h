#pragma once
// The running agent's alerts: the session's notification centre as the default centre, and
// the alert presenter on it with the real service and the real always-allow window.

#include <memory>

#include "LoginItem/AVMonitor.h"
#include "LoginItem/AlertPresenter.h"

namespace sentrel {

// Main thread, with the Qt application running. Makes the session's centre the default one
// unless a default is already set; the monitor keeps the presenter.
std::shared_ptr<AlertPresenter> startAgentAlerts(const std::shared_ptr<AVMonitor>& monitor);

}  // namespace sentrel
