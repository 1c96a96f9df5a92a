#include "SentrelXPC/tools/SharedObjects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "SentrelXPC/tools/ProcFiles.h"

namespace sentrel::signals {

namespace {

struct KeyHash {
    std::size_t operator()(const ObjectKey& key) const {
        std::size_t h = std::hash<std::uint64_t>()(key.inode);
        h ^= std::hash<std::uint64_t>()(key.device) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h ^ static_cast<std::size_t>(key.kind);
    }
};

// Big enough for the maps of a browser; a longer listing is cut, never read without end.
constexpr std::size_t kMaxMapsBytes = 32 * 1024 * 1024;
constexpr std::size_t kMaxSmallFile = 4096;

struct Dir {
    int fd = -1;
    explicit Dir(int f) : fd(f) {}
    ~Dir() {
        if (fd >= 0) ::close(fd);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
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

std::optional<std::uint64_t> eventfdId(int pidDir, const char* fdName) {
    std::string name = std::string("fdinfo/") + fdName;
    auto text = readFileAt(pidDir, name.c_str(), kMaxSmallFile);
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

struct ScanNeeds {
    bool maps = true;      // read /proc/<pid>/maps
    bool eventfds = true;  // read fdinfo of eventfds
    bool labels = true;    // build labels (the target only)
};

// Calls found(key, label) for each shareable object the process holds, descriptors first.
template <typename Found>
void scanProcess(int pidDir, const ScanNeeds& needs, const SocketPeers& peers, Found&& found) {
    // Read before the descriptors: empty maps mean a kernel thread (or an ended process),
    // which holds no descriptors either, and those are half of the processes on a machine.
    std::optional<std::string> maps;
    if (needs.maps) {
        maps = readFileAt(pidDir, "maps", kMaxMapsBytes);
        if (maps && maps->empty()) return;
    }
    int fdDirFd = ::openat(pidDir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDirFd >= 0) {
        DIR* dir = ::fdopendir(fdDirFd);
        if (!dir) {
            ::close(fdDirFd);
        } else {
            while (dirent* entry = ::readdir(dir)) {
                if (entry->d_name[0] == '.') continue;
                auto link = readLinkAt(fdDirFd, entry->d_name);
                if (!link) continue;
                if (auto ino = bracketInode(*link, "socket:[")) {
                    if (peers.count(*ino))
                        found(ObjectKey{ObjectKind::UnixSocket, 0, *ino},
                              needs.labels ? *link : std::string());
                } else if (auto pipeIno = bracketInode(*link, "pipe:[")) {
                    found(ObjectKey{ObjectKind::Pipe, 0, *pipeIno},
                          needs.labels ? *link : std::string());
                } else if (*link == "anon_inode:[eventfd]") {
                    if (!needs.eventfds) continue;
                    if (auto id = eventfdId(pidDir, entry->d_name))
                        found(ObjectKey{ObjectKind::EventFd, 0, *id},
                              needs.labels ? "eventfd id " + std::to_string(*id) : std::string());
                } else if (auto kind = fileKind(*link)) {
                    struct stat st {};
                    if (::fstatat(fdDirFd, entry->d_name, &st, 0) != 0) continue;
                    found(ObjectKey{*kind, static_cast<std::uint64_t>(st.st_dev), st.st_ino},
                          needs.labels ? fileLabel(*kind, *link, st.st_ino) : std::string());
                }
            }
            ::closedir(dir);
        }
    }
    if (!maps) return;
    // Most mappings are libraries; parse only the lines that name a shareable object.
    std::string_view text(*maps);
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
            if (!kind) continue;  // the prefix stood inside another path
            found(ObjectKey{*kind, entry.device, entry.inode},
                  needs.labels ? fileLabel(*kind, entry.path, entry.inode) : std::string());
        }
    }
}

bool isMappable(ObjectKind kind) {
    return kind == ObjectKind::Memfd || kind == ObjectKind::DmaBuf ||
           kind == ObjectKind::SharedMemory;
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

std::string processName(int pidDir) {
    auto comm = readFileAt(pidDir, "comm", 64);
    if (!comm) return "?";
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return *comm;
}

}  // namespace

std::optional<std::vector<SharedObject>> listSharedObjects(pid_t target, const SocketPeers& peers,
                                                           const std::string& procRoot) {
    Dir proc(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.fd < 0) return std::nullopt;
    std::string targetName = std::to_string(target);
    Dir targetDir(::openat(proc.fd, targetName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (targetDir.fd < 0) return std::nullopt;

    // What another process must hold to share something with the target, and which of the
    // target's objects (with its label) that is.
    std::unordered_map<ObjectKey, std::pair<ObjectKey, std::string>, KeyHash> wanted;
    ScanNeeds others{false, false, false};
    scanProcess(targetDir.fd, ScanNeeds{}, peers, [&](const ObjectKey& key, std::string label) {
        ObjectKey other = key;
        if (key.kind == ObjectKind::UnixSocket) other.inode = peers.at(key.inode);
        if (isMappable(key.kind)) others.maps = true;
        if (key.kind == ObjectKind::EventFd) others.eventfds = true;
        wanted.try_emplace(other, key, std::move(label));
    });

    std::vector<SharedObject> result;
    if (wanted.empty()) return result;

    std::vector<std::pair<pid_t, std::string>> pids;  // id and its /proc name
    DIR* listing = ::fdopendir(::dup(proc.fd));
    if (!listing) return std::nullopt;
    while (dirent* entry = ::readdir(listing)) {
        auto pid = parsePid(entry->d_name);
        if (pid && *pid != target) pids.emplace_back(*pid, entry->d_name);
    }
    ::closedir(listing);

    // The kernel builds each process's descriptor links and maps on its own, and that is most
    // of the cost, so a few threads share the walk.
    std::vector<std::vector<SharedObject>> found(pids.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        std::unordered_set<ObjectKey, KeyHash> seen;
        for (std::size_t i; (i = next.fetch_add(1)) < pids.size();) {
            Dir pidDir(
                ::openat(proc.fd, pids[i].second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (pidDir.fd < 0) continue;
            seen.clear();
            scanProcess(pidDir.fd, others, peers, [&](const ObjectKey& key, const std::string&) {
                auto match = wanted.find(key);
                if (match == wanted.end() || !seen.insert(key).second) return;
                found[i].push_back(
                    SharedObject{match->second.first, match->second.second, pids[i].first, {}});
            });
            if (!found[i].empty()) {
                std::string name = processName(pidDir.fd);
                for (auto& entry : found[i]) entry.peerName = name;
            }
        }
    };
    // A thread pays for itself only with enough processes to walk.
    constexpr std::size_t kProcessesPerThread = 64;
    const auto useful = static_cast<unsigned>(pids.size() / kProcessesPerThread + 1);
    unsigned threads = std::clamp(std::min(std::thread::hardware_concurrency(), useful), 1u, 8u);
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(worker);
    worker();
    for (auto& helper : helpers) helper.join();
    for (auto& entries : found)
        result.insert(result.end(), std::make_move_iterator(entries.begin()),
                      std::make_move_iterator(entries.end()));

    std::sort(result.begin(), result.end(), [](const SharedObject& a, const SharedObject& b) {
        if (a.object.kind != b.object.kind) return a.object.kind < b.object.kind;
        if (a.label != b.label) return a.label < b.label;
        return a.peer < b.peer;
    });
    return result;
}

std::string formatLine(const SharedObject& entry) {
    return std::string(kindName(entry.object.kind)) + " " + printable(entry.label) + " (" +
           std::to_string(entry.peer) + ") " + printable(entry.peerName);
}

}  // namespace sentrel::signals
