#pragma once
// What the port lister reports: the kernel objects a process shares with other processes.
// Shared means the other end of a connected Unix socket, or the same pipe, memfd, dma-buf,
// eventfd or shared-memory file, held as a descriptor or as a shared (MAP_SHARED) mapping. A
// private mapping is a copy-on-write view and is not counted. Devices, regular files and
// anonymous inodes other than eventfds are never counted: everyone holds those.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SentrelXPC/tools/UnixSocketPeers.h"
#include "SentrelXPC/tools/iterators/KernelIterators.h"

namespace sentrel::signals {

enum class ObjectKind : std::uint8_t { UnixSocket, Pipe, Memfd, DmaBuf, EventFd, SharedMemory };

struct ObjectKey {
    ObjectKind kind = ObjectKind::Pipe;
    std::uint64_t device = 0;  // 0 where the inode alone names the object
    std::uint64_t inode = 0;   // eventfds: the kernel's eventfd id
    bool operator==(const ObjectKey&) const = default;
};

// One line of output: an object of the target and one other process that shares it.
struct SharedObject {
    ObjectKey object;   // the target's side (for a socket: the target's end)
    std::string label;  // e.g. "socket:[1234]", "memfd:pipewire-memfd"
    pid_t peer = 0;
    std::string peerName;  // /proc/<pid>/comm
};

// How the other processes' mappings are read: through the maps ioctl, which formats no text,
// where the kernel has it (else the text, found out on the first process); or always as text.
enum class MapsReading : std::uint8_t { Query, Text };

// With the iterators, how the other processes' mappings are read: through their own iterator
// (one thread, a third of the kernel's work), through /proc's maps query on every core (sooner
// where there are several), or the one or the other by the cores this process may use.
enum class IteratorMappings : std::uint8_t { ByCores, Iterator, Proc };

struct ListOptions {
    std::string procRoot = "/proc";
    MapsReading maps = MapsReading::Query;
    // When set, only these processes are walked besides the targets: a caller that knows the
    // others share nothing it cares about spares their walk.
    std::optional<std::vector<pid_t>> only;
    // When set, the processes besides the targets are walked through these kernel iterator
    // links instead of /proc, for the same answer at a fraction of the kernel's work. /proc is
    // walked all the same when they cannot answer: not our links, a walk of chosen processes
    // (only), another /proc than the initial pid namespace's, or an iterator that fails.
    std::optional<IteratorLinks> iterators;
    IteratorMappings iteratorMappings = IteratorMappings::ByCores;
    // Told why, when iterators were given and /proc was walked instead.
    std::function<void(const std::string&)> onProcWalk;
};

// Everything shareable the target holds, as one line of sorted keys ("<kind>:<device>:<inode>"
// separated by spaces): equal texts mean the same objects. Empty when nothing.
using Holdings = std::string;

// For each target, in the order given, every object of that target shared with another process
// (the other targets included), all from one pass over procRoot; each sorted by kind, label and
// peer. One entry per object and peer however many descriptors or mappings the peer holds of
// it. nullopt for a target whose /proc entry cannot be read.
// holdings, when given, receives each target's Holdings (empty for one that cannot be read).
std::vector<std::optional<std::vector<SharedObject>>> listSharedObjects(
    const std::vector<pid_t>& targets, const SocketPeers& peers, const ListOptions& options = {},
    std::vector<Holdings>* holdings = nullptr);

// The same for one target.
std::optional<std::vector<SharedObject>> listSharedObjects(pid_t target, const SocketPeers& peers,
                                                           const ListOptions& options = {});

// "<kind> <label> (<pid>) <name>": the peer's id stands in the first parentheses, and label
// and name never contain a parenthesis or a line break.
std::string formatLine(const SharedObject& entry);

}  // namespace sentrel::signals
