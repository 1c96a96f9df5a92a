#pragma once
// What the service object asks of the shared enumerator: status updates, the baseline loop
// and the two process queries. A query never names `client`, the process that asks.

#include <sys/types.h>

#include "SentrelXPC/XPCProtocol.h"

namespace sentrel {

class EnumeratorInterface {
  public:
    virtual ~EnumeratorInterface() = default;
    // Starts the one baseline loop, or asks the running loop for a pass now; returns at once.
    virtual void start() = 0;
    virtual void updateVideoStatus(bool active) = 0;
    virtual void updateAudioStatus(bool active) = 0;
    virtual ProcessList enumVideoProcs(bool polling, pid_t client = 0) = 0;
    virtual ProcessList enumAudioProcs(pid_t client = 0) = 0;
};

// The process's one enumerator, made on first use with the installed
// service's compiled-in profile.
EnumeratorInterface& sharedManager();

}  // namespace sentrel
