#pragma once
// The user's PipeWire graph as the media layer needs it: every capture source (an
// "Audio/Source" node, virtual ones too) and whether it runs now, kept current from the
// server's events. Driven by its owner's thread: poll fd() for input, then call dispatch();
// every call returns at once (the connection is made without waiting, and nothing here ever
// waits for the server).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/linux/SoundServerGraph.h"

namespace platform::media::linux_detail {

class PipeWireGraph final : public SoundServerGraph {
  public:
    // Connects to `runtimeFolder`/pipewire-0 when asked to (connect()).
    explicit PipeWireGraph(std::filesystem::path runtimeFolder);
    ~PipeWireGraph() override;
    PipeWireGraph(const PipeWireGraph&) = delete;
    PipeWireGraph& operator=(const PipeWireGraph&) = delete;

    // Opens the connection unless one is open. False when the server cannot be reached (no
    // socket, nobody listening, or a listener that is not this user), said in error().
    bool connect() override;
    bool connected() const override;
    // True once the sources listed at connection time, with their states, are known.
    bool ready() const override;
    const std::string& error() const override;

    // The loop's descriptor: readable when dispatch() has work.
    int fd() const override;
    // Runs the events that are ready. True when the sources or their states changed (a
    // lost connection, too, which empties the list).
    bool dispatch() override;

    std::vector<GraphSource> sources() const override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::media::linux_detail
