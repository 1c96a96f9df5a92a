#include "SentrelXPC/tools/SharedObjects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "Platform/FileIO.h"
#include "Platform/UniqueFd.h"
#include "SentrelXPC/tools/PlacedThread.h"
#include "SentrelXPC/tools/ProcFiles.h"

namespace sentrel::signals {

namespace {

using platform::UniqueFd;

struct KeyHash {
    std::size_t operator()(const ObjectKey& key) const {
        std::size_t h = std::hash<std::uint64_t>()(key.inode);
        h ^= std::hash<std::uint64_t>()(key.device) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h ^ static_cast<std::size_t>(key.kind);
    }
};

struct FileHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& file) const {
        return std::hash<std::uint64_t>()(file.second) ^
               (std::hash<std::uint64_t>()(file.first) << 1);
    }
};

// Big enough for the maps of a browser; a longer listing is cut, never read without end.
constexpr std::size_t kMaxMapsBytes = 32 * 1024 * 1024;
// The kernel's default limit is 65,530 mappings a process; this is far past it.
constexpr std::size_t kMaxMappings = 1 << 20;
constexpr std::size_t kMaxSmallFile = 4096;

UniqueFd openDir(int at, const char* name) {
    return UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Where a process's files are: its own /proc directory (the targets, read whole), or "<pid>/"
// under /proc itself, which spares the walk an open and a close per process.
struct ProcEntry {
    int dir;
    std::string prefix;
    std::string path(const char* leaf) const { return prefix + leaf; }
};

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string_view withoutDeleted(std::string_view path) {
    constexpr std::string_view suffix = " (deleted)";
    if (path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix)
        path.remove_suffix(suffix.size());
    return path;
}

std::optional<std::uint64_t> bracketInode(std::string_view link, std::string_view prefix) {
    if (!startsWith(link, prefix) || link.back() != ']') return std::nullopt;
    std::string_view digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Kinds of file-backed objects, from a descriptor's link text or a mapping's path.
std::optional<ObjectKind> fileKind(std::string_view path) {
    if (startsWith(path, "/memfd:")) return ObjectKind::Memfd;
    if (startsWith(path, "/dmabuf:") || path == "anon_inode:dmabuf") return ObjectKind::DmaBuf;
    if (startsWith(path, "/dev/shm/") || startsWith(path, "/SYSV")) return ObjectKind::SharedMemory;
    return std::nullopt;
}

bool isMappable(ObjectKind kind) {
    return kind == ObjectKind::Memfd || kind == ObjectKind::DmaBuf ||
           kind == ObjectKind::SharedMemory;
}

std::string fileLabel(ObjectKind kind, std::string_view path, std::uint64_t inode) {
    path = withoutDeleted(path);
    switch (kind) {
        case ObjectKind::Memfd:
            return "memfd:" + std::string(path.substr(7)) + " inode " + std::to_string(inode);
        case ObjectKind::DmaBuf:
            return "dmabuf inode " + std::to_string(inode);
        default:
            return std::string(path) + " inode " + std::to_string(inode);
    }
}

std::optional<std::uint64_t> eventfdId(const ProcEntry& process, const char* fdName) {
    std::string name = process.path("fdinfo/") + fdName;
    auto text = readFileAt(process.dir, name.c_str(), kMaxSmallFile);
    if (!text) return std::nullopt;
    std::size_t at = text->find("eventfd-id:");
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(at + 11);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (char c : rest) {
        if (c < '0' || c > '9' || digits == 20) break;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
}

// string_view::find stops at every space of the maps' column padding; memmem does not.
std::size_t findText(std::string_view text, std::string_view what, std::size_t from) {
    if (from >= text.size()) return std::string_view::npos;
    const void* at = ::memmem(text.data() + from, text.size() - from, what.data(), what.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data())
              : std::string_view::npos;
}

// Calls each(name) for every entry of an open directory but "." and "..", read straight
// without the stat and flag calls of opendir. Only an empty read ends it: the kernel cuts a
// read short when a signal is pending (one a user may send, SIGCONT among them), so a short
// read says nothing of the directory's end. False when a read failed.
template <typename Each>
bool forEachEntry(int dirFd, Each&& each) {
    alignas(dirent64) char buffer[16 * 1024];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, dirFd, buffer, sizeof buffer);
        if (got < 0) return false;
        if (got == 0) return true;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            each(name);
        }
    }
}

// Calls found(key, label) for each shareable object among the process's descriptors; labels
// are built only when asked for (the targets' lines carry them, the others' never do).
template <typename Found>
void scanDescriptors(const ProcEntry& process, bool eventfds, bool labels, const SocketPeers& peers,
                     Found&& found) {
    UniqueFd fdDir = openDir(process.dir, process.path("fd").c_str());
    if (!fdDir) return;
    forEachEntry(fdDir.get(), [&](const char* name) {
        auto link = readLinkAt(fdDir.get(), name);
        if (!link) return;
        if (auto ino = bracketInode(*link, "socket:[")) {
            if (peers.count(*ino))
                found(ObjectKey{ObjectKind::UnixSocket, 0, *ino}, labels ? *link : std::string());
        } else if (auto pipeIno = bracketInode(*link, "pipe:[")) {
            found(ObjectKey{ObjectKind::Pipe, 0, *pipeIno}, labels ? *link : std::string());
        } else if (*link == "anon_inode:[eventfd]") {
            if (!eventfds) return;
            if (auto id = eventfdId(process, name))
                found(ObjectKey{ObjectKind::EventFd, 0, *id},
                      labels ? "eventfd id " + std::to_string(*id) : std::string());
        } else if (auto kind = fileKind(*link)) {
            struct stat st {};
            if (::fstatat(fdDir.get(), name, &st, 0) != 0) return;
            found(ObjectKey{*kind, static_cast<std::uint64_t>(st.st_dev), st.st_ino},
                  labels ? fileLabel(*kind, *link, st.st_ino) : std::string());
        }
    });
}

// Calls found(key, label) for each shared mapping of a shareable object in maps text. Most
// mappings are libraries; only the lines that name a shareable object are parsed.
template <typename Found>
void scanMapsText(std::string_view text, bool labels, Found&& found) {
    for (std::string_view prefix : {" /memfd:", " /dmabuf:", " /dev/shm/", " /SYSV"}) {
        for (std::size_t at = findText(text, prefix, 0); at != std::string_view::npos;
             at = findText(text, prefix, at + 1)) {
            std::size_t start = text.rfind('\n', at);
            start = start == std::string_view::npos ? 0 : start + 1;
            std::size_t end = text.find('\n', at);
            auto entries =
                parseMaps(text.substr(start, end == std::string_view::npos ? end : end - start));
            if (entries.empty()) continue;
            const MapsEntry& entry = entries.front();
            auto kind = fileKind(entry.path);
            if (!kind || !entry.shared) continue;  // another path held the prefix, or private
            found(ObjectKey{*kind, entry.device, entry.inode},
                  labels ? fileLabel(*kind, entry.path, entry.inode) : std::string());
        }
    }
}

const char* kindName(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::UnixSocket:
            return "unix";
        case ObjectKind::Pipe:
            return "pipe";
        case ObjectKind::Memfd:
            return "memfd";
        case ObjectKind::DmaBuf:
            return "dmabuf";
        case ObjectKind::EventFd:
            return "eventfd";
        case ObjectKind::SharedMemory:
            return "shm";
    }
    return "?";
}

// nullopt when the process has ended.
std::optional<std::string> commOf(const ProcEntry& process) {
    auto comm = readFileAt(process.dir, process.path("comm").c_str(), 64);
    if (!comm) return std::nullopt;
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return comm;
}

std::string processName(const ProcEntry& process) {
    return commOf(process).value_or("?");
}

struct Held {
    ObjectKey key;
    std::string label;
};

Holdings holdingsOf(const std::vector<Held>& held) {
    std::vector<ObjectKey> keys;
    for (const Held& object : held) keys.push_back(object.key);
    std::sort(keys.begin(), keys.end(), [](const ObjectKey& a, const ObjectKey& b) {
        return std::tie(a.kind, a.device, a.inode) < std::tie(b.kind, b.device, b.inode);
    });
    Holdings text;
    for (const ObjectKey& key : keys) {
        if (!text.empty()) text += ' ';
        text += std::string(kindName(key.kind)) + ":" + std::to_string(key.device) + ":" +
                std::to_string(key.inode);
    }
    return text;
}

// Everything shareable a target holds, each object once, with labels; nullopt when its /proc
// entry cannot be read. A target is read whole, maps as text, as its lines need the names.
std::optional<std::vector<Held>> scanTarget(int procFd, pid_t target, const SocketPeers& peers) {
    UniqueFd dir = openDir(procFd, std::to_string(target).c_str());
    if (!dir) return std::nullopt;
    std::vector<Held> held;
    // Empty maps mean a kernel thread (or an ended process), which holds no descriptors.
    std::optional<std::string> maps = readFileAt(dir.get(), "maps", kMaxMapsBytes);
    if (maps && maps->empty()) return held;
    std::unordered_set<ObjectKey, KeyHash> seen;
    auto add = [&](const ObjectKey& key, std::string label) {
        if (seen.insert(key).second) held.push_back(Held{key, std::move(label)});
    };
    scanDescriptors(ProcEntry{dir.get(), ""}, true, true, peers, add);
    if (maps) scanMapsText(*maps, true, add);
    return held;
}

// What another process must hold to share an object with a target: for a socket, the target's
// peer end; for everything else the object itself.
struct Want {
    std::size_t target;  // index into the targets
    ObjectKey object;    // the target's side
    const std::string* label;
};

struct Wanted {
    std::unordered_map<ObjectKey, std::vector<Want>, KeyHash> byKey;
    // Mappable objects by device and inode, for mappings read without their paths.
    std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, ObjectKey, FileHash> mappable;
    bool maps = false;      // some target holds a mappable object
    bool eventfds = false;  // some target holds an eventfd
};

Wanted wantedOf(const std::vector<std::optional<std::vector<Held>>>& held,
                const SocketPeers& peers) {
    Wanted wanted;
    for (std::size_t t = 0; t < held.size(); ++t) {
        if (!held[t]) continue;
        for (const Held& object : *held[t]) {
            ObjectKey other = object.key;
            if (other.kind == ObjectKind::UnixSocket) other.inode = peers.at(other.inode);
            if (isMappable(other.kind)) {
                wanted.maps = true;
                wanted.mappable.emplace(std::make_pair(other.device, other.inode), other);
            }
            if (other.kind == ObjectKind::EventFd) wanted.eventfds = true;
            wanted.byKey[other].push_back(Want{t, object.key, &object.label});
        }
    }
    return wanted;
}

// Walks one process that is not a target; hit(key) for each object it holds that a target
// wants. Returns false when the process has no address space (a kernel thread): it holds
// nothing, so its descriptors are not read.
template <typename Hit>
bool scanOther(const ProcEntry& process, const Wanted& wanted, const SocketPeers& peers,
               std::atomic<bool>& useQuery, std::vector<MappedFile>& mappings, bool descriptors,
               Hit&& hit) {
    if (wanted.maps) {
        UniqueFd maps(::openat(process.dir, process.path("maps").c_str(), O_RDONLY | O_CLOEXEC));
        bool asText = maps.valid();
        if (maps && useQuery.load(std::memory_order_relaxed)) {
            switch (querySharedMappedFiles(maps.get(), mappings, kMaxMappings)) {
                case MapsQuery::NoMemory:
                    return false;
                case MapsQuery::Unsupported:
                    useQuery.store(false, std::memory_order_relaxed);
                    break;
                case MapsQuery::Done:
                    asText = false;
                    for (const MappedFile& file : mappings) {
                        auto found = wanted.mappable.find({file.device, file.inode});
                        if (found != wanted.mappable.end()) hit(found->second);
                    }
                    break;
            }
        }
        if (asText) {
            std::optional<std::string> text = platform::readUpTo(maps.get(), kMaxMapsBytes);
            if (text && text->empty()) return false;
            if (text)
                scanMapsText(*text, false,
                             [&](const ObjectKey& key, const std::string&) { hit(key); });
        }
    }
    if (descriptors)
        scanDescriptors(process, wanted.eventfds, false, peers,
                        [&](const ObjectKey& key, const std::string&) { hit(key); });
    return true;
}

// Where this process may use this many cores or more, the mappings are read through /proc's
// maps query on all of them rather than through their iterator on one.
constexpr std::size_t kCoresForMappingsOverProc = 3;

// Far more records than the descriptors and mappings of a machine's processes; a walk past it
// is given up for the /proc walk rather than held in memory.
constexpr std::size_t kMaxIteratorRecords = 1 << 22;

// Why the iterators cannot answer this walk; nullopt when they can.
std::optional<std::string> iteratorsRefused(const ListOptions& options) {
    if (options.only) return std::string("a walk of chosen processes reads /proc");
    if (options.procRoot != "/proc") return "the walk reads " + options.procRoot;
    if (auto why = notInInitialPidNamespace()) return why;
    if (auto why = notOurIteratorLink(options.iterators->files, true)) return why;
    return notOurIteratorLink(options.iterators->mappings, false);
}

// One kernel iterator read to its end on a thread of its own, joined by reset() or at the end
// of its scope.
class IteratorRead {
  public:
    IteratorRead(int core, int link) {
        thread_.emplace(core, [this, link] {
            ok_ = readIterator(link, records_, kMaxIteratorRecords, error_);
        });
    }
    void join() { thread_.reset(); }
    // After join():
    const std::vector<WalkRecord>& records() const { return records_; }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

  private:
    std::vector<WalkRecord> records_;
    std::string error_;
    bool ok_ = false;
    std::optional<PlacedThread> thread_;  // last, so that it is joined before the rest goes
};

// The object a record names, when some target wants it: the same key the /proc walk makes
// of that descriptor or mapping.
std::optional<ObjectKey> wantedKey(const WalkRecord& record, const Wanted& wanted,
                                   const SocketPeers& peers) {
    ObjectKey key;
    switch (record.kind) {
        case SENTREL_WALK_SOCKET:
            if (!peers.count(record.ino)) return std::nullopt;  // not a connected Unix socket
            key = ObjectKey{ObjectKind::UnixSocket, 0, record.ino};
            break;
        case SENTREL_WALK_PIPE:
            key = ObjectKey{ObjectKind::Pipe, 0, record.ino};
            break;
        case SENTREL_WALK_EVENTFD:
            if (!wanted.eventfds) return std::nullopt;
            key = ObjectKey{ObjectKind::EventFd, 0, record.ino};
            break;
        case SENTREL_WALK_FILE:
        case SENTREL_WALK_MAPPED: {
            auto found = wanted.mappable.find({userDevice(record.dev), record.ino});
            if (found == wanted.mappable.end()) return std::nullopt;
            key = found->second;
            break;
        }
        default:
            return std::nullopt;
    }
    if (!wanted.byKey.count(key)) return std::nullopt;
    return key;
}

// What the processes besides the targets hold that some target wants, from the iterators'
// records and the hits found otherwise (mappings read through /proc): each object once per
// process however many descriptors and mappings hold it, in order of process id.
std::vector<std::pair<pid_t, ObjectKey>> iteratorHits(
    std::initializer_list<const IteratorRead*> reads, const std::vector<pid_t>& targets,
    const Wanted& wanted, const SocketPeers& peers,
    std::vector<std::pair<pid_t, ObjectKey>> hits = {}) {
    for (const IteratorRead* read : reads) {
        if (!read) continue;
        for (const WalkRecord& record : read->records()) {
            const auto pid = static_cast<pid_t>(record.tgid);
            if (std::find(targets.begin(), targets.end(), pid) != targets.end()) continue;
            if (auto key = wantedKey(record, wanted, peers)) hits.emplace_back(pid, *key);
        }
    }
    auto order = [](const std::pair<pid_t, ObjectKey>& a, const std::pair<pid_t, ObjectKey>& b) {
        return std::tie(a.first, a.second.kind, a.second.device, a.second.inode) <
               std::tie(b.first, b.second.kind, b.second.device, b.second.inode);
    };
    std::sort(hits.begin(), hits.end(), order);
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    return hits;
}

// The kernel builds each process's descriptor links and mappings on its own, and that is most
// of a walk's cost, so a few threads share it: worker runs on each, taking processes until
// none are left. A thread pays for itself only with enough processes to walk; two a core, so
// that a core another program holds for a while leaves its share to the others.
void onThreads(std::size_t processes, const std::function<void()>& worker) {
    constexpr std::size_t kProcessesPerThread = 64;
    const auto useful = static_cast<unsigned>(processes / kProcessesPerThread + 1);
    const std::vector<int> cores = coresBesideThisOne();
    const auto coreCount = static_cast<unsigned>(std::max<std::size_t>(cores.size(), 1));
    const unsigned threads = std::clamp(std::min(2 * coreCount, useful), 1u, 8u);
    // The helpers start on the other cores first, this thread's core last.
    std::vector<std::unique_ptr<PlacedThread>> helpers;
    for (unsigned t = 1; t < threads; ++t)
        helpers.push_back(std::make_unique<PlacedThread>(
            cores.empty() ? -1 : cores[(t - 1) % cores.size()], worker));
    worker();
}  // joins the helpers

// Walks the listed processes through /proc on a few threads, their descriptors too when asked;
// each(i, process, keys) runs on the walking thread for every process that holds something a
// target wants, with each such object once.
template <typename Each>
void walkOverProc(int procDir, const std::vector<std::pair<pid_t, std::string>>& pids,
                  const Wanted& wanted, const SocketPeers& peers, MapsReading maps,
                  bool descriptors, Each&& each) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> useQuery{maps == MapsReading::Query};
    onThreads(pids.size(), [&] {
        std::unordered_set<ObjectKey, KeyHash> seen;
        std::vector<MappedFile> mappings;
        std::vector<ObjectKey> held;
        for (std::size_t i; (i = next.fetch_add(1)) < pids.size();) {
            const ProcEntry process{procDir, pids[i].second + "/"};
            seen.clear();
            held.clear();
            scanOther(process, wanted, peers, useQuery, mappings, descriptors,
                      [&](const ObjectKey& key) {
                          if (wanted.byKey.count(key) && seen.insert(key).second)
                              held.push_back(key);
                      });
            if (!held.empty()) each(i, process, held);
        }
    });
}

}  // namespace

std::vector<std::optional<std::vector<SharedObject>>> listSharedObjects(
    const std::vector<pid_t>& targets, const SocketPeers& peers, const ListOptions& options,
    std::vector<Holdings>* holdings) {
    std::vector<std::optional<std::vector<SharedObject>>> result(targets.size());
    if (holdings) holdings->assign(targets.size(), {});
    UniqueFd proc(::open(options.procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return result;

    std::optional<std::string> refused;
    if (options.iterators) {
        refused = iteratorsRefused(options);
        if (refused && options.onProcWalk) options.onProcWalk(*refused);
    }
    const bool useIterators = options.iterators && !refused;
    const std::vector<int> besideCores = coresBesideThisOne();
    const int firstCore = besideCores.empty() ? -1 : besideCores.front();
    const int secondCore =
        besideCores.empty() ? -1 : besideCores[std::min<std::size_t>(1, besideCores.size() - 1)];
    // The mappings' iterator runs on one thread and does a third of the work of /proc's maps
    // query; with a few cores to share it out, the query answers sooner.
    const bool mappingsOverProc =
        useIterators && (options.iteratorMappings == IteratorMappings::Proc ||
                         (options.iteratorMappings == IteratorMappings::ByCores &&
                          besideCores.size() >= kCoresForMappingsOverProc));

    // The iterator over every process's files runs beside the reading of the targets; the one
    // over their mappings only once a target is known to hold something mappable.
    std::optional<IteratorRead> filesRead, mapsRead;
    if (useIterators) filesRead.emplace(firstCore, options.iterators->files);

    // Listing /proc makes the kernel set up an entry for every process, a few milliseconds
    // at a thousand processes: it runs beside the reading of the targets.
    std::vector<std::pair<pid_t, std::string>> pids;  // id and its /proc name
    bool listed = true;
    auto listProcesses = [&] {
        if (options.only) {
            for (pid_t pid : *options.only)
                if (pid > 0 && std::find(targets.begin(), targets.end(), pid) == targets.end())
                    pids.emplace_back(pid, std::to_string(pid));
            std::sort(pids.begin(), pids.end());
            pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
            return;
        }
        UniqueFd dir = openDir(AT_FDCWD, options.procRoot.c_str());
        listed = dir && forEachEntry(dir.get(), [&](const char* name) {
                     auto pid = parsePid(name);
                     if (pid && std::find(targets.begin(), targets.end(), *pid) == targets.end())
                         pids.emplace_back(*pid, name);
                 });
    };
    std::optional<PlacedThread> listing;
    if (!useIterators || mappingsOverProc)
        listing.emplace(useIterators ? secondCore : firstCore, listProcesses);

    std::vector<std::optional<std::vector<Held>>> held;
    for (pid_t target : targets) held.push_back(scanTarget(proc.get(), target, peers));
    if (holdings)
        for (std::size_t t = 0; t < targets.size(); ++t)
            if (held[t]) (*holdings)[t] = holdingsOf(*held[t]);
    for (std::size_t t = 0; t < targets.size(); ++t)
        if (held[t]) result[t].emplace();
    const Wanted wanted = wantedOf(held, peers);
    if (wanted.byKey.empty()) return result;

    // Records that `peer` holds `key`, for every target but the peer itself.
    auto record = [&](std::vector<std::vector<SharedObject>>& lines, pid_t peer,
                      const ObjectKey& key) {
        auto found = wanted.byKey.find(key);
        if (found == wanted.byKey.end()) return;
        for (const Want& want : found->second)
            if (targets[want.target] != peer)
                lines[want.target].push_back(SharedObject{want.object, *want.label, peer, {}});
    };

    // The other targets are peers too; what they hold is known already.
    for (std::size_t t = 0; t < targets.size(); ++t) {
        if (!held[t]) continue;
        std::vector<std::vector<SharedObject>> lines(targets.size());
        for (const Held& object : *held[t]) record(lines, targets[t], object.key);
        std::string name;
        for (std::size_t u = 0; u < targets.size(); ++u) {
            if (lines[u].empty() || !result[u]) continue;
            if (name.empty()) {
                UniqueFd dir = openDir(proc.get(), std::to_string(targets[t]).c_str());
                name = dir ? processName(ProcEntry{dir.get(), ""}) : "?";
            }
            for (auto& line : lines[u]) line.peerName = name;
            result[u]->insert(result[u]->end(), std::make_move_iterator(lines[u].begin()),
                              std::make_move_iterator(lines[u].end()));
        }
    }

    // Per process that holds something wanted, its lines for each target.
    std::vector<std::vector<std::vector<SharedObject>>> found;
    bool walked = false;
    if (useIterators) {
        if (wanted.maps && !mappingsOverProc)
            mapsRead.emplace(secondCore, options.iterators->mappings);
        // Or the mappings through /proc, shared out beside the files' iterator.
        std::vector<std::pair<pid_t, ObjectKey>> mappedHits;
        if (wanted.maps && mappingsOverProc) {
            listing.reset();  // joins
            if (!listed) return result;
            std::vector<std::vector<ObjectKey>> perProcess(pids.size());
            walkOverProc(proc.get(), pids, wanted, peers, options.maps, false,
                         [&](std::size_t i, const ProcEntry&, const std::vector<ObjectKey>& held) {
                             perProcess[i] = held;
                         });
            for (std::size_t i = 0; i < pids.size(); ++i)
                for (const ObjectKey& key : perProcess[i])
                    mappedHits.emplace_back(pids[i].first, key);
        }
        filesRead->join();
        // Names of hits only, each read once; those of the descriptors' hits while the
        // mappings are still walked.
        std::unordered_map<pid_t, std::optional<std::string>> names;
        auto nameOf = [&](pid_t pid) -> const std::optional<std::string>& {
            auto known = names.find(pid);
            if (known == names.end())
                known = names.emplace(pid, commOf(ProcEntry{proc.get(), std::to_string(pid) + "/"}))
                            .first;
            return known->second;
        };
        if (mapsRead && filesRead->ok())
            for (const auto& hit : iteratorHits({&*filesRead}, targets, wanted, peers))
                nameOf(hit.first);
        if (mapsRead) mapsRead->join();
        const std::string failed = !filesRead->ok()              ? filesRead->error()
                                   : mapsRead && !mapsRead->ok() ? mapsRead->error()
                                                                 : std::string();
        if (failed.empty()) {
            const auto hits = iteratorHits({&*filesRead, mapsRead ? &*mapsRead : nullptr}, targets,
                                           wanted, peers, std::move(mappedHits));
            for (std::size_t at = 0; at < hits.size();) {
                const pid_t pid = hits[at].first;
                std::vector<std::vector<SharedObject>> lines(targets.size());
                for (; at < hits.size() && hits[at].first == pid; ++at)
                    record(lines, pid, hits[at].second);
                // A process that has ended since the kernel walked it shares nothing now.
                const std::optional<std::string>& name = nameOf(pid);
                if (!name) continue;
                for (auto& perTarget : lines)
                    for (auto& line : perTarget) line.peerName = *name;
                found.push_back(std::move(lines));
            }
            walked = true;
        } else if (options.onProcWalk) {
            options.onProcWalk(failed);
        }
    }

    if (!walked) {
        if (listing)
            listing.reset();  // joins
        else if (!mappingsOverProc)
            listProcesses();  // the iterators failed: the listing was never started
        if (!listed) return result;
        found.resize(pids.size());
        walkOverProc(
            proc.get(), pids, wanted, peers, options.maps, true,
            [&](std::size_t i, const ProcEntry& process, const std::vector<ObjectKey>& held) {
                std::vector<std::vector<SharedObject>> lines(targets.size());
                for (const ObjectKey& key : held) record(lines, pids[i].first, key);
                const std::string name = processName(process);
                for (auto& perTarget : lines)
                    for (auto& line : perTarget) line.peerName = name;
                found[i] = std::move(lines);
            });
    }

    for (auto& perProcess : found)
        for (std::size_t t = 0; t < perProcess.size(); ++t)
            result[t]->insert(result[t]->end(), std::make_move_iterator(perProcess[t].begin()),
                              std::make_move_iterator(perProcess[t].end()));
    for (auto& lines : result) {
        if (!lines) continue;
        std::sort(lines->begin(), lines->end(), [](const SharedObject& a, const SharedObject& b) {
            if (a.object.kind != b.object.kind) return a.object.kind < b.object.kind;
            if (a.label != b.label) return a.label < b.label;
            return a.peer < b.peer;
        });
    }
    return result;
}

std::optional<std::vector<SharedObject>> listSharedObjects(pid_t target, const SocketPeers& peers,
                                                           const ListOptions& options) {
    return std::move(listSharedObjects(std::vector<pid_t>{target}, peers, options).front());
}

std::string formatLine(const SharedObject& entry) {
    return std::string(kindName(entry.object.kind)) + " " + printable(entry.label) + " (" +
           std::to_string(entry.peer) + ") " + printable(entry.peerName);
}

}  // namespace sentrel::signals
