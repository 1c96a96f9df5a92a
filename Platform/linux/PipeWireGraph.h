#pragma once
// The user's PipeWire graph as the media layer needs it: every capture source (an
// "Audio/Source" node, virtual ones too) and whether it runs now, kept current from the
// server's events. Driven by its owner's thread: poll fd() for input, then call dispatch();
// every call returns at once (the connection is made without waiting, and nothing here ever
// waits for the server).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::media::linux_detail {

struct GraphSource {
    std::uint32_t nodeID = 0;
    std::string name;         // node.name, stable while the source exists
    std::string description;  // node.description, what desktops show
    std::optional<int> alsaCard;
    bool running = false;
};

class PipeWireGraph {
  public:
    using Clock = std::chrono::steady_clock;

    // Connects to `runtimeFolder`/pipewire-0 when asked to (connect()).
    explicit PipeWireGraph(std::filesystem::path runtimeFolder);
    ~PipeWireGraph();
    PipeWireGraph(const PipeWireGraph&) = delete;
    PipeWireGraph& operator=(const PipeWireGraph&) = delete;

    // Opens the connection unless one is open. False when the server cannot be reached (no
    // socket, nobody listening, or a listener that is not this user), said in error().
    bool connect();
    bool connected() const;
    // True once the sources listed at connection time, with their states, are known.
    bool ready() const;
    const std::string& error() const;

    // The loop's descriptor: readable when dispatch() has work.
    int fd() const;
    // Runs the events that are ready. True when the sources or their states changed (a
    // lost connection, too, which empties the list).
    bool dispatch();

    std::vector<GraphSource> sources() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::media::linux_detail
