// Vetting a running peer: no tracer, no code but root's unchanged files on disk, and its image
// handed to the signature-check helper, which alone parses the signature.

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/FileIO.h"
#include "Platform/Processes.h"
#include "Platform/Security.h"
#include "Platform/Task.h"
#include "Platform/UniqueFd.h"
#include "Platform/linux/MapsText.h"
#include "Platform/linux/PagemapScan.h"
#include "Platform/linux/ProcmapQuery.h"

namespace platform::security {

namespace {

constexpr const char* kRequirementPrefix = "anchor trusted and certificate leaf [subject.CN] = \"";

using Fd = platform::UniqueFd;

// The anchors are root's or the service's own, and nobody else may change them; their size
// is the signature check's to judge.
FileCheck anchorCheck() {
    return {SIZE_MAX, ::geteuid(), true, true};
}

// Executable mappings must come from files root owns and only root can write.
bool safeMappedFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

}  // namespace

const char* statusText(Status status) {
    switch (status) {
        case Status::Valid:
            return "valid";
        case Status::BadRequirement:
            return "bad requirement";
        case Status::AnchorUnavailable:
            return "anchor unavailable";
        case Status::ProcessGone:
            return "process gone";
        case Status::UnsafeMapping:
            return "unsafe executable mapping";
        case Status::NoSignature:
            return "no signature";
        case Status::BadSignature:
            return "bad signature";
        case Status::UntrustedChain:
            return "untrusted chain";
        case Status::WrongSigner:
            return "wrong signer";
        case Status::CheckFailed:
            return "signature check failed to run";
        case Status::Traced:
            return "traced";
        case Status::ImageChanged:
            return "executable changed";
    }
    return "unknown";
}

std::string requirementText(const std::string& signerCommonName) {
    return std::string(kRequirementPrefix) + signerCommonName + "\"";
}

std::optional<std::string> parseRequirement(const std::string& text) {
    const std::string prefix = kRequirementPrefix;
    if (text.size() < prefix.size() + 1 || text.compare(0, prefix.size(), prefix) != 0 ||
        text.back() != '"') {
        return std::nullopt;
    }
    std::string name = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    if (name.empty() || name.find('"') != std::string::npos) return std::nullopt;
    return name;
}

std::optional<std::filesystem::path> signaturePath(const std::filesystem::path& executable) {
    const auto macos = executable.parent_path();
    const auto contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    auto name = executable.filename().string();
    return contents / "_CodeSignature" / (name + ".p7s");
}

Status openSignatureFile(const std::filesystem::path& path, UniqueFd& fd) {
    fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT || errno == ENOTDIR ? Status::NoSignature : Status::BadSignature;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fd.reset();
        return Status::BadSignature;
    }
    return Status::Valid;
}

UniqueFd openAnchorFile(const std::filesystem::path& path) {
    UniqueFd fd = openFileNoFollow(path);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !passes(st, anchorCheck())) return UniqueFd();
    return fd;
}

namespace {

// A peer's maps past this is refused rather than read: a thousand mappings of the agent take
// about 70 KiB. And at most this much executable memory has its pages looked at.
constexpr std::size_t kMaxMapsBytes = 8 * 1024 * 1024;
constexpr std::uint64_t kMaxExecutablePages = (std::uint64_t{1} << 30) / 4096;
// The agent has about a hundred executable mappings; a peer with this many is refused rather
// than looked at to the end.
constexpr int kMaxExecutableMappings = 4096;
constexpr std::size_t kMaxStatusBytes = 64 * 1024;

// /proc/<pid>/pagemap: one 64-bit entry per page.
constexpr std::uint64_t kPagePresent = std::uint64_t{1} << 63;
constexpr std::uint64_t kPageSwapped = std::uint64_t{1} << 62;
constexpr std::uint64_t kPageFileOrShared = std::uint64_t{1} << 61;
constexpr std::size_t kPageBytes = 4096;

FileIdentity identityOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size,
            std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
            std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

// Code the kernel itself maps into every process.
bool isKernelMapping(std::string_view path) {
    return path == "[vdso]" || path == "[vsyscall]" || path == "[uprobes]";
}

using Mapping = proc::MapsLine;
using proc::parseMapsLine;

// Set once a page scan was refused as unknown: every check then reads pagemap's entries.
std::atomic<bool> gKernelLacksPageScan{false};
std::atomic<bool> gPageScanAllowed{true};

// Asks the kernel for the first page of the range that is present or swapped out and not the
// file's own: nullopt when it has no such scan (or the walk stopped short), so the caller
// reads the entries.
std::optional<Status> scanForPrivatePages(int pagemap, const Mapping& m) {
    if (gKernelLacksPageScan.load(std::memory_order_relaxed)) return std::nullopt;
    proc::PageRegion found{};
    proc::PagemapScan scan{};
    scan.size = sizeof scan;
    scan.start = m.start;
    scan.end = m.end;
    scan.vec = reinterpret_cast<std::uintptr_t>(&found);
    scan.vecLength = 1;
    scan.maxPages = 1;
    // Not the file's (the file bit inverted, then required) and present or swapped.
    scan.categoryInverted = proc::kPageIsFile;
    scan.categoryMask = proc::kPageIsFile;
    scan.categoryAnyOfMask = proc::kPageIsPresent | proc::kPageIsSwapped;
    scan.returnMask = proc::kPageIsFile | proc::kPageIsPresent | proc::kPageIsSwapped;
    const int regions = ::ioctl(pagemap, proc::kPagemapScan, &scan);
    if (regions < 0) {
        if (errno == ENOTTY || errno == EINVAL) gKernelLacksPageScan = true;
        return std::nullopt;
    }
    if (regions > 0) return Status::UnsafeMapping;
    if (scan.walkEnd < m.end) return std::nullopt;
    return Status::Valid;
}

// True when a page of the range holds an anonymous page: a private copy made when the
// file's code was written to in this process's memory.
Status checkPagesUnchanged(int pagemap, const Mapping& m, std::uint64_t& budget) {
    const std::uint64_t pages = (m.end - m.start) / kPageBytes;
    if (pages > budget) return Status::UnsafeMapping;
    budget -= pages;
    if (gPageScanAllowed.load(std::memory_order_relaxed))
        if (auto scanned = scanForPrivatePages(pagemap, m)) return *scanned;
    std::uint64_t entries[4096];
    for (std::uint64_t done = 0; done < pages;) {
        const std::uint64_t want = std::min<std::uint64_t>(pages - done, std::size(entries));
        const off_t at = static_cast<off_t>((m.start / kPageBytes + done) * sizeof entries[0]);
        const ssize_t n = ::pread(pagemap, entries, want * sizeof entries[0], at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || n % sizeof entries[0] != 0) return Status::ProcessGone;
        const auto got = static_cast<std::uint64_t>(n) / sizeof entries[0];
        for (std::uint64_t i = 0; i < got; ++i) {
            const std::uint64_t e = entries[i];
            if ((e & (kPagePresent | kPageSwapped)) && !(e & kPageFileOrShared))
                return Status::UnsafeMapping;
        }
        done += got;
    }
    return Status::Valid;
}

// Reads the pages of the mappings the vetting found on a thread of its own while the kernel
// writes the maps text, which takes most of a check's time. A connection's checks keep one,
// so a check pays for no thread start. Each reading begins after the check began, as the
// look's own reads do, so whatever was there when the check began is seen; a mapping that is
// not one of these has its pages read in the look.
class PageReader {
  public:
    explicit PageReader(const KnownMappings& known) {
        for (const KnownMappings::Key& k : known) ranges_.push_back({k.start, k.end});
    }
    ~PageReader() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    PageReader(const PageReader&) = delete;
    PageReader& operator=(const PageReader&) = delete;

    // Starts reading the pages through `pagemap`, which stays open until wait() returns; false
    // when no thread can be had, and nothing is read.
    bool start(int pagemap) {
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                return false;
            }
        }
        {
            std::lock_guard lock(mutex_);
            pagemap_ = pagemap;
            busy_ = true;
        }
        changed_.notify_all();
        return true;
    }
    // Until the reading started is done.
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
    }
    // What the reading found in the range, once done; nullopt when it is not a known one.
    std::optional<Status> resultFor(std::uint64_t start, std::uint64_t end) {
        wait();
        const auto it =
            std::lower_bound(ranges_.begin(), ranges_.end(), start,
                             [](const Range& r, std::uint64_t value) { return r.start < value; });
        if (it == ranges_.end() || it->start != start || it->end != end) return std::nullopt;
        return it->result;
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return busy_ || stopping_; });
            if (!busy_) return;
            const int pagemap = pagemap_;
            lock.unlock();
            for (Range& r : ranges_) {
                Mapping m;
                m.start = r.start;
                m.end = r.end;
                std::uint64_t budget = kMaxExecutablePages;
                r.result = checkPagesUnchanged(pagemap, m, budget);
            }
            lock.lock();
            busy_ = false;
            changed_.notify_all();
        }
    }
    struct Range {
        std::uint64_t start, end;
        Status result = Status::ProcessGone;
    };
    std::vector<Range> ranges_;  // by start, as the keys are ordered; the thread's while busy
    std::mutex mutex_;           // guards the three below
    std::condition_variable changed_;
    int pagemap_ = -1;
    bool busy_ = false, stopping_ = false;
    std::thread thread_;
};

// One look at a process's mappings. `changed`: a mapping went away while it was looked at (the
// process mapped or unmapped something meanwhile), so the look proves nothing either way.
struct Pass {
    int procDir = -1;
    int pagemap = -1;
    std::uint64_t pageBudget = kMaxExecutablePages;
    int mappingsLeft = kMaxExecutableMappings;
    const KnownMappings* known = nullptr;  // files not to look at again
    KnownMappings* record = nullptr;       // where to note the files found sound
    MappedFileCache* files = nullptr;      // files found sound by earlier vettings
    PageReader* readAhead = nullptr;       // pages of the known mappings, read beside it
    bool sawCode = false;                  // an executable mapping besides the kernel's
    bool changed = false;
};

Status checkMapping(Pass& pass, const Mapping& m) {
    if (!m.executable || isKernelMapping(m.path)) return Status::Valid;
    if (--pass.mappingsLeft < 0) return Status::UnsafeMapping;
    pass.sawCode = true;
    // Anonymous code, memory files, deleted files and anything not a path on disk.
    if (m.path.empty() || m.path[0] != '/' || m.path.rfind("/memfd:", 0) == 0 ||
        m.path.ends_with(" (deleted)")) {
        return Status::UnsafeMapping;
    }
    const KnownMappings::KeyView key{m.start,       m.end,         m.offset, m.inode,
                                     m.deviceMajor, m.deviceMinor, m.path};
    const bool known = pass.known && pass.known->contains(key);
    const MappedFileCache::Key fileKey{m.deviceMajor, m.deviceMinor, m.inode};
    if (!known && !(pass.files && pass.files->holdsSound(fileKey))) {
        struct stat st {};
        // map_files names the mapped file itself, whatever happened to its path since. Its
        // entries are named by the bare numbers: maps pads low addresses with zeros.
        char mapFile[64];
        std::snprintf(mapFile, sizeof mapFile, "map_files/%llx-%llx",
                      static_cast<unsigned long long>(m.start),
                      static_cast<unsigned long long>(m.end));
        if (::fstatat(pass.procDir, mapFile, &st, 0) != 0) {
            pass.changed = errno == ENOENT;
            return errno == ENOENT || errno == ESRCH ? Status::ProcessGone : Status::UnsafeMapping;
        }
        if (!safeMappedFile(st) || st.st_nlink == 0) return Status::UnsafeMapping;
        // The cache keeps only the file the maps line names: it checks the descriptor's own
        // device and inode against the key, so a mapping replaced meanwhile is not kept.
        if (pass.files) {
            if (Fd file{::openat(pass.procDir, mapFile, O_PATH | O_CLOEXEC)})
                pass.files->insert(fileKey, std::move(file));
        }
    }
    if (!known && pass.record) {
        pass.record->insert(
            {m.start, m.end, m.offset, m.inode, m.deviceMajor, m.deviceMinor, std::string(m.path)});
    }
    if (known && pass.readAhead) {
        if (auto result = pass.readAhead->resultFor(m.start, m.end)) {
            const std::uint64_t pages = (m.end - m.start) / kPageBytes;
            if (pages > pass.pageBudget) return Status::UnsafeMapping;
            pass.pageBudget -= pages;
            return *result;
        }
    }
    return checkPagesUnchanged(pass.pagemap, m, pass.pageBudget);
}

// Set once a query was refused as unknown: every check then reads the maps text.
std::atomic<bool> gKernelLacksQueries{false};

// The kernel's query for one mapping at a time: only the executable ones are asked for, which
// is much cheaper than the whole maps text.
using proc::kProcmapQuery;
using proc::kQueryCoveringOrNext;
using proc::kQueryExecutable;
using proc::ProcmapQuery;

// nullopt when the kernel has no such query.
std::optional<Status> checkMappingsByQuery(Pass& pass, int maps) {
    std::uint64_t address = 0;
    bool any = false;
    char name[4096 + 64];
    for (;;) {
        ProcmapQuery q{};
        q.size = sizeof q;
        q.queryFlags = kQueryCoveringOrNext | kQueryExecutable;
        q.queryAddress = address;
        q.nameAddress = reinterpret_cast<std::uintptr_t>(name);
        q.nameSize = sizeof name;
        if (::ioctl(maps, kProcmapQuery, &q) != 0) {
            if (errno == ENOENT) {
                // No code at all: a process in the middle of an exec (its new image not yet
                // mapped) or one that has ended.
                pass.changed = !any;
                return any ? Status::Valid : Status::ProcessGone;
            }
            if (!any && (errno == ENOTTY || errno == EINVAL)) {
                gKernelLacksQueries = true;
                return std::nullopt;
            }
            pass.changed = errno == EAGAIN || errno == EINTR;
            return errno == ENAMETOOLONG ? Status::UnsafeMapping : Status::ProcessGone;
        }
        if (q.end <= q.start || q.start < address) return Status::UnsafeMapping;
        any = true;
        Mapping m;
        m.start = q.start;
        m.end = q.end;
        m.offset = q.offset;
        m.inode = q.inode;
        m.deviceMajor = q.devMajor;
        m.deviceMinor = q.devMinor;
        m.executable = true;
        m.path = q.nameSize > 0 ? std::string_view(name, ::strnlen(name, q.nameSize))
                                : std::string_view();
        if (Status s = checkMapping(pass, m); s != Status::Valid) return s;
        address = q.end;
    }
}

// A peer's maps text in one buffer; the agent's is 60 to 70 KiB.
constexpr std::size_t kMapsTextGuess = 96 * 1024;

// Reads the whole maps text, bounded, and checks each executable mapping.
Status checkMappingsByText(Pass& pass, int maps) {
    std::string text;
    text.reserve(kMapsTextGuess);
    if (!readWholeFromStart(maps, text, kMaxMapsBytes))
        return errno == EFBIG ? Status::UnsafeMapping : Status::ProcessGone;
    std::string_view rest = text;
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
        const std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        // Most lines are data, passed over on their permissions alone.
        if (proc::executableInMapsLine(line) == false) continue;
        Mapping m;
        if (!parseMapsLine(line, m)) return Status::UnsafeMapping;
        if (Status s = checkMapping(pass, m); s != Status::Valid) return s;
    }
    // No code at all: a process in the middle of an exec, or one that has ended (empty maps).
    pass.changed = !pass.sawCode;
    return pass.sawCode && rest.empty() ? Status::Valid : Status::ProcessGone;
}

std::atomic<bool> gMappingQueriesAllowed{true};

// A process that keeps changing its mappings while they are looked at is refused after these
// tries (about a tenth of a second); one that is loading libraries is looked at again.
constexpr int kMappingPasses = 50;
constexpr auto kMappingPassPause = std::chrono::milliseconds(2);

// `reader`, when given, reads the known mappings' pages beside the maps text.
Status checkMappings(int procDir, const KnownMappings* known, KnownMappings* record,
                     MappedFileCache* files, PageReader* reader = nullptr) {
    Status result = Status::ProcessGone;
    // The per-mapping queries are quick: only the maps text is worth reading beside.
    if (!known || known->empty() || !(gKernelLacksQueries || !gMappingQueriesAllowed))
        reader = nullptr;
    Fd readerPagemap;
    if (reader) {
        readerPagemap.reset(::openat(procDir, "pagemap", O_RDONLY | O_CLOEXEC));
        if (!readerPagemap) return Status::ProcessGone;
        if (!reader->start(readerPagemap.get())) reader = nullptr;
    }
    // Its reading ends before its descriptor closes, whatever the look finds.
    const struct EndReading {
        PageReader* reader;
        ~EndReading() {
            if (reader) reader->wait();
        }
    } endReading{reader};
    for (int attempt = 0; attempt < kMappingPasses; ++attempt) {
        Fd maps(::openat(procDir, "maps", O_RDONLY | O_CLOEXEC));
        Fd pagemap(::openat(procDir, "pagemap", O_RDONLY | O_CLOEXEC));
        if (!maps || !pagemap) return Status::ProcessGone;
        Pass pass{procDir, pagemap.get()};
        pass.known = known;
        pass.record = record;
        pass.files = files;
        pass.readAhead = reader;
        std::optional<Status> queried;
        if (gMappingQueriesAllowed) queried = checkMappingsByQuery(pass, maps.get());
        result = queried ? *queried : checkMappingsByText(pass, maps.get());
        if (!pass.changed) return result;
        std::this_thread::sleep_for(kMappingPassPause);
    }
    return result;
}

}  // namespace

// What the checks of one process read that stays bound to it: the pinned /proc/<pid> folder
// (its entries always name that process) and its status, which shows the tracer of the moment
// on every read.
struct detail::PeerFiles {
    Fd dir;
    Fd status;
    std::unique_ptr<PageReader> pages;  // for a connection's checks
};

namespace {

using detail::PeerFiles;

Status checkTracer(PeerFiles& files) {
    if (!files.status)
        files.status.reset(::openat(files.dir.get(), "status", O_RDONLY | O_CLOEXEC));
    if (!files.status) return Status::ProcessGone;
    std::string text;
    if (!readWholeFromStart(files.status.get(), text, kMaxStatusBytes)) return Status::ProcessGone;
    const std::optional<pid_t> tracer = proc::tracerInStatus(text);
    if (!tracer) return Status::ProcessGone;
    return *tracer == 0 ? Status::Valid : Status::Traced;
}

// The pinned /proc/<pid> folder of the token's process, or an empty descriptor when it is
// gone. The folder stays bound to the process it was opened for; the pidfd check after the
// open shows that process is the peer.
Fd openProcFolder(const AuditToken& token) {
    if (!token.isAlive()) return Fd();
    const std::string procPath = "/proc/" + std::to_string(token.pid);
    Fd dir(::open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || !token.isAlive()) return Fd();
    return dir;
}

// The checks, on files of the token's process (its folder open). The pidfd check at the end
// shows the peer was alive through all the reads.
// `code`: whether the mappings are looked at.
Status checkPeerIn(PeerFiles& files, const AuditToken& token, const FileIdentity* executable,
                   const KnownMappings* known, KnownMappings* record,
                   MappedFileCache* checked = nullptr, bool code = true) {
    if (Status s = checkTracer(files); s != Status::Valid) return s;
    if (code) {
        if (Status s = checkMappings(files.dir.get(), known, record, checked, files.pages.get());
            s != Status::Valid)
            return s;
    }
    if (executable) {
        struct stat st {};
        if (::fstatat(files.dir.get(), "exe", &st, 0) != 0) return Status::ProcessGone;
        if (identityOf(st) != *executable) return Status::ImageChanged;
    }
    return token.isAlive() ? Status::Valid : Status::ProcessGone;
}

}  // namespace

std::optional<detail::MapsLine> detail::parseMapsLine(std::string_view line) {
    Mapping m;
    if (!proc::parseMapsLine(line, m)) return std::nullopt;
    return MapsLine{m.start, m.end, m.executable, m.path};
}

void detail::setMappingQueriesAllowed(bool allowed) {
    gMappingQueriesAllowed = allowed;
}

void detail::setPageScansAllowed(bool allowed) {
    gPageScanAllowed = allowed;
}

bool SignatureCache::contains(const FileIdentity& executable, const FileIdentity& anchor,
                              const std::string& requirement) const {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.executable == executable && e.anchor == anchor && e.requirement == requirement)
            return true;
    }
    return false;
}

void SignatureCache::insert(const FileIdentity& executable, const FileIdentity& anchor,
                            const std::string& requirement) {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.executable == executable && e.anchor == anchor && e.requirement == requirement)
            return;
    }
    if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
    entries_.push_back({executable, anchor, requirement});
}

MappedFileCache::MappedFileCache(std::size_t capacity) : capacity_(capacity) {}

MappedFileCache::~MappedFileCache() = default;

namespace {

bool stillSound(int file) {
    struct stat st {};
    return ::fstat(file, &st) == 0 && safeMappedFile(st) && st.st_nlink > 0;
}

// File systems whose inode numbers are their files' own on disk, so no two live files of one
// share a number. Others hand out numbers from a counter that wraps (tmpfs without inode64,
// for one): a user could make enough files for one to get a kept file's number.
bool inodeNumbersUnique(int file) {
    struct statfs fs {};
    if (::fstatfs(file, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
        case XFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case SQUASHFS_MAGIC:
        case EROFS_SUPER_MAGIC_V1:
            return true;
        default:
            return false;
    }
}

}  // namespace

// A dropped file is closed after the lock is let go: closing the last hold of an unlinked
// file frees it on disk.
bool MappedFileCache::holdsSound(const Key& key) {
    UniqueFd dropped;
    std::lock_guard lock(mutex_);
    const auto it = index_.find(key);
    if (it == index_.end()) return false;
    // Root may have opened it to others or unlinked it since: looked at in full again.
    if (!stillSound(it->second->file.get())) {
        dropped = std::move(it->second->file);
        entries_.erase(it->second);
        index_.erase(it);
        return false;
    }
    entries_.splice(entries_.begin(), entries_, it->second);
    return true;
}

void MappedFileCache::insert(const Key& key, UniqueFd file) {
    struct stat st {};
    if (capacity_ == 0 || !file || ::fstat(file.get(), &st) != 0 || !safeMappedFile(st) ||
        st.st_nlink == 0 || major(st.st_dev) != key.deviceMajor ||
        minor(st.st_dev) != key.deviceMinor || st.st_ino != key.inode ||
        !inodeNumbersUnique(file.get())) {
        return;
    }
    UniqueFd dropped;
    std::lock_guard lock(mutex_);
    if (const auto it = index_.find(key); it != index_.end()) {
        entries_.splice(entries_.begin(), entries_, it->second);
        return;
    }
    if (entries_.size() >= capacity_) {
        dropped = std::move(entries_.back().file);
        index_.erase(entries_.back().key);
        entries_.pop_back();
    }
    entries_.push_front({key, std::move(file)});
    index_.emplace(key, entries_.begin());
}

std::size_t MappedFileCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

Status checkRunningPeer(const AuditToken& token, const FileIdentity* executable,
                        const KnownMappings* known, MappedFileCache* checked) {
    PeerFiles files;
    files.dir = openProcFolder(token);
    if (!files.dir) return Status::ProcessGone;
    return checkPeerIn(files, token, executable, known, nullptr, checked);
}

RunningPeerChecks::RunningPeerChecks(AuditToken token, FileIdentity executable, KnownMappings known)
    : token_(std::move(token)),
      executable_(executable),
      known_(std::move(known)),
      files_(std::make_unique<PeerFiles>()) {
    files_->pages = std::make_unique<PageReader>(known_);
}

RunningPeerChecks::~RunningPeerChecks() = default;

Status RunningPeerChecks::check() {
    return run(true);
}

Status RunningPeerChecks::checkProcess() {
    return run(false);
}

Status RunningPeerChecks::run(bool code) {
    std::lock_guard lock(mutex_);
    if (!files_->dir) {
        files_->dir = openProcFolder(token_);
        if (!files_->dir) return Status::ProcessGone;
    }
    return checkPeerIn(*files_, token_, &executable_, &known_, nullptr, nullptr, code);
}

// The helper runs with no environment and sees only the three descriptors.
Status checkSignatureWithHelper(const std::filesystem::path& checker,
                                const std::string& requirement, int executableFd, int signatureFd,
                                int anchorFd, std::chrono::milliseconds limit) {
    if (checker.empty()) return Status::CheckFailed;
    SpawnOptions options;
    options.environment = std::vector<std::string>{};
    options.discardOutput = true;
    options.reap = false;
    options.passFds = {{executableFd, kCheckedExecutableFd},
                       {signatureFd, kCheckedSignatureFd},
                       {anchorFd, kCheckedAnchorFd}};
    const SpawnResult started = spawnProgram(checker.string(), {requirement}, options);
    if (!started.launched) return Status::CheckFailed;
    const auto status = waitOrKill(started.pid, limit);
    if (!status || !WIFEXITED(*status)) return Status::CheckFailed;
    const int code = WEXITSTATUS(*status);
    if (code > static_cast<int>(Status::CheckFailed)) return Status::CheckFailed;
    return static_cast<Status>(code);
}

Status validateProcess(const AuditToken& token, const std::string& requirement,
                       const std::filesystem::path& anchorFile,
                       const std::filesystem::path& checker, std::chrono::milliseconds limit,
                       SignatureCache* cache, FileIdentity* executable, KnownMappings* mappings,
                       MappedFileCache* checked) {
    if (!parseRequirement(requirement)) return Status::BadRequirement;
    PeerFiles files;
    files.dir = openProcFolder(token);
    if (!files.dir) return Status::ProcessGone;
    const int dir = files.dir.get();
    KnownMappings found;
    if (Status s = checkPeerIn(files, token, nullptr, nullptr, &found, checked); s != Status::Valid)
        return s;

    Fd exe(::openat(dir, "exe", O_RDONLY | O_CLOEXEC));
    char link[4096];
    ssize_t n = ::readlinkat(dir, "exe", link, sizeof link - 1);
    if (exe.get() < 0 || n <= 0) return Status::ProcessGone;
    const std::string exePath(link, static_cast<std::size_t>(n));
    struct stat st {};
    if (::fstat(exe.get(), &st) != 0) return Status::ProcessGone;
    if (!safeMappedFile(st)) return Status::UnsafeMapping;
    if (!token.isAlive()) return Status::ProcessGone;
    const FileIdentity image = identityOf(st);

    Fd anchor = openAnchorFile(anchorFile);
    struct stat anchorStat {};
    if (!anchor || ::fstat(anchor.get(), &anchorStat) != 0) return Status::AnchorUnavailable;
    const FileIdentity anchorIdentity = identityOf(anchorStat);

    Status result = Status::Valid;
    if (!cache || !cache->contains(image, anchorIdentity, requirement)) {
        auto sigPath = signaturePath(exePath);
        if (!sigPath) return Status::NoSignature;
        Fd signature;
        if (Status s = openSignatureFile(*sigPath, signature); s != Status::Valid) return s;
        result = checkSignatureWithHelper(checker, requirement, exe.get(), signature.get(),
                                          anchor.get(), limit);
        if (result == Status::Valid && cache) cache->insert(image, anchorIdentity, requirement);
    }
    if (result != Status::Valid) return result;
    if (!token.isAlive()) return Status::ProcessGone;
    if (executable) *executable = image;
    if (mappings) *mappings = std::move(found);
    return Status::Valid;
}

}  // namespace platform::security
