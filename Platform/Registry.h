#pragma once
// The kernel service registry, reduced to what the user-client walk needs: the
// power-management root domain, its direct children, and the text naming each child's
// creator.
//
// Handles are opaque; 0 is "none". Every non-zero handle that rootDomain() or children()
// hands out belongs to the caller, who passes it to release() exactly once, on every path.
// A test double can therefore check that nothing leaked.
//
// On Linux (Platform/linux/SoundServerRegistry), each child stands for one running capture
// stream or one open capture-device handle, and its creator text reads "pid <id>, <name>".

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using RegistryHandle = std::uint64_t;

class Registry {
  public:
    virtual ~Registry() = default;
    // The root domain's entry, or 0 when there is none.
    virtual RegistryHandle rootDomain() = 0;
    // The entry's direct children in registry order, or nullopt when they cannot be listed.
    virtual std::optional<std::vector<RegistryHandle>> children(RegistryHandle entry) = 0;
    // The child's "IOUserClientCreator" text; nullopt when the child has none.
    virtual std::optional<std::string> creatorText(RegistryHandle child) = 0;
    virtual void release(RegistryHandle handle) = 0;

    // What the kernel says each of the audio server's processes shares with every other
    // process (objects per process), taken just before a walk; the next rootDomain() may use
    // it to give a server's streams to the clients connected to it, and forgets it then.
    virtual void setServerPeers(std::map<pid_t, std::map<pid_t, std::uint32_t>> peers) {
        (void)peers;
    }
    // Per process, the running capture streams that the last rootDomain() gave it from a
    // server's own (the server holds them on the process's connection).
    virtual std::map<pid_t, std::uint32_t> streamsOnServerConnections() const { return {}; }
};

}  // namespace platform
