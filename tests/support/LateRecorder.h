#pragma once
// A native PipeWire client in a child process that connects at once with an inactive capture
// stream and starts it only when told, to show what each microphone signal sees for a client
// that was connected, and its stream idle, before the baseline.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace sentrel::test {

class LateRecorder {
  public:
    LateRecorder(const std::filesystem::path& runtimeDir, const std::string& source);
    ~LateRecorder();
    LateRecorder(const LateRecorder&) = delete;
    LateRecorder& operator=(const LateRecorder&) = delete;

    // The stream exists, linked but not running.
    bool connected() const { return connected_; }
    pid_t pid() const { return pid_; }
    // Starts the stream; true once it streams.
    bool startRecording();
    // Makes the stream inactive again (linked, not running); true once it has paused.
    bool stopRecording();

  private:
    pid_t pid_ = -1;
    int command_ = -1, answer_ = -1;
    bool connected_ = false;
};

}  // namespace sentrel::test
