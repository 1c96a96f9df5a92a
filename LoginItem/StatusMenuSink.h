#pragma once
// The status-bar menu's view of the devices.

#include <vector>

#include "LoginItem/Records.h"

namespace sentrel {

class StatusMenuSink {
  public:
    virtual ~StatusMenuSink() = default;
    // Main thread only. Camera record first, then microphone, each only when it exists.
    virtual void updateStatusItemMenu(const std::vector<DeviceStateRecord>& records) = 0;
};

}  // namespace sentrel
