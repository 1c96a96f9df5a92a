#pragma once
// Where activation events go once the alert gate lets them through.

#include "LoginItem/Records.h"

namespace sentrel {

class AlertSink {
  public:
    virtual ~AlertSink() = default;
    // Main thread only. The event object is the one stored as the monitor's last event.
    virtual void showAlert(const ActivationEventPtr& event) = 0;
};

}  // namespace sentrel
