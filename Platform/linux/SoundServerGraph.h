#pragma once
// What the media layer needs of the user's sound server: every capture source and whether it
// runs now, kept current from the server's events. Driven by its owner's thread: poll fd() for
// input, then call dispatch(); no call waits for the server.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::media::linux_detail {

struct GraphSource {
    std::uint32_t nodeID = 0;
    std::string name;         // stable while the source exists
    std::string description;  // what desktops show
    std::optional<int> alsaCard;
    bool running = false;
};

class SoundServerGraph {
  public:
    virtual ~SoundServerGraph() = default;
    // Opens the connection unless one is open. False when the server cannot be reached (no
    // socket, nobody listening, or a listener that is not this user), said in error().
    virtual bool connect() = 0;
    virtual bool connected() const = 0;
    // True once the sources there at connection time, with their states, are known.
    virtual bool ready() const = 0;
    virtual const std::string& error() const = 0;
    // Readable when dispatch() has work.
    virtual int fd() const = 0;
    // Runs what is ready. True when the sources or their states changed (a lost connection,
    // too, which empties the list).
    virtual bool dispatch() = 0;
    virtual std::vector<GraphSource> sources() const = 0;
};

// The user's PipeWire graph at `runtimeFolder`/pipewire-0: every capture source (an
// "Audio/Source" node, virtual ones too). Every call returns at once: the connection is made
// without waiting, and nothing ever waits for the server.
std::unique_ptr<SoundServerGraph> pipeWireGraph(std::filesystem::path runtimeFolder);

// The user's PulseAudio server at `runtimeFolder`/pulse/native, where no PipeWire runs: every
// capture source (monitors of sinks are not microphones), from its source events. libpulse
// runs its own loop on a thread the object owns and joins; its callbacks only update the list
// and wake fd().
std::unique_ptr<SoundServerGraph> pulseGraph(std::filesystem::path runtimeFolder);

}  // namespace platform::media::linux_detail
