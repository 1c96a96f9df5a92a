#pragma once
// A sound-server client in a child process that connects at once but starts a capture stream
// only when told, to show what each microphone signal sees for an already connected client.

#include <sys/types.h>

#include <string>

#include "Platform/linux/PulseConnection.h"

namespace sentrel::test {

class LateRecorder {
  public:
    LateRecorder(const platform::pulse::ServerLocation& location, const std::string& source);
    ~LateRecorder();
    LateRecorder(const LateRecorder&) = delete;
    LateRecorder& operator=(const LateRecorder&) = delete;

    bool connected() const { return connected_; }
    pid_t pid() const { return pid_; }
    // Creates the capture stream; true once the server has accepted it.
    bool startRecording();

  private:
    pid_t pid_ = -1;
    int command_ = -1, answer_ = -1;
    bool connected_ = false;
};

}  // namespace sentrel::test
