#pragma once
// The user's PulseAudio server as the media layer needs it, where no PipeWire runs: every
// capture source (monitors of sinks are not microphones) and whether it runs now, from the
// server's source events (libpulse). libpulse runs its own loop on a thread this object owns
// and joins; its callbacks only update the list and wake fd(), so the owner's thread never
// waits for the server.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/linux/SoundServerGraph.h"

namespace platform::media::linux_detail {

class PulseGraph final : public SoundServerGraph {
  public:
    // Connects to `runtimeFolder`/pulse/native when asked to (connect()).
    explicit PulseGraph(std::filesystem::path runtimeFolder);
    ~PulseGraph() override;
    PulseGraph(const PulseGraph&) = delete;
    PulseGraph& operator=(const PulseGraph&) = delete;

    bool connect() override;
    bool connected() const override;
    bool ready() const override;
    const std::string& error() const override;
    int fd() const override;
    bool dispatch() override;
    std::vector<GraphSource> sources() const override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::media::linux_detail
