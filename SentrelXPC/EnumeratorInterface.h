#pragma once
// What the service object asks of the shared enumerator: status updates, the baseline loop
// and the two process queries.

#include <sys/types.h>

#include <atomic>

#include "SentrelXPC/XPCProtocol.h"

namespace sentrel {

class EnumeratorInterface {
public:
    virtual ~EnumeratorInterface() = default;
    // The baseline loop; never returns.
    virtual void start() = 0;
    virtual void updateVideoStatus(bool active) = 0;
    virtual void updateAudioStatus(bool active) = 0;
    virtual ProcessList enumVideoProcs(bool polling) = 0;
    virtual ProcessList enumAudioProcs() = 0;
};

// The process's one enumerator, made on first use with the installed
// service's compiled-in profile.
EnumeratorInterface& sharedManager();

// Process id of the most recently accepted client; 0 until the first.
extern std::atomic<pid_t> clientPID;

}  // namespace sentrel
