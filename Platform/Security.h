#pragma once
// Code signatures: a detached CMS signature over an executable's bytes, kept in its bundle at
// Contents/_CodeSignature/<executable>.p7s, checked against a requirement of the form
//
//     anchor trusted and certificate leaf [subject.CN] = "<signer>"
//
// "anchor trusted": the signer's chain ends at a certificate of the anchor file (PEM).
// "certificate leaf [subject.CN]": the signing certificate's common name, compared whole.
//
// This part needs no signature library: it vets the running peer and opens the files. The
// signature itself is checked by the signature-check helper program (Platform/SignatureCheck.h),
// so the set-user-id service never parses a signature a user may have written, and never
// loads the library that does.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AuditToken.h"
#include "Platform/UniqueFd.h"

namespace platform::security {

// Also the signature-check helper's exit status, hence the fixed values.
enum class Status {
    Valid = 0,
    BadRequirement = 1,     // the requirement text is not of the form above
    AnchorUnavailable = 2,  // the anchor file is missing, unreadable, or writable by others
    ProcessGone = 3,        // the peer exited, or its image cannot be read
    UnsafeMapping = 4,      // executable memory that is not an unchanged root-owned file on
                            // disk only root can write: a user's file, a memory file, a
                            // deleted file, anonymous code, or a file's code changed in memory
                            // (also the executable itself); or more mappings than are vetted
    NoSignature = 5,        // no signature file where the bundle keeps it
    BadSignature = 6,       // the signature does not match the bytes, or is no file
    UntrustedChain = 7,     // the signer's chain does not end at the anchor
    WrongSigner = 8,        // the leaf's common name is another
    CheckFailed = 9,        // the signature-check helper could not run, or did not end in time
    // Never the helper's status:
    Traced = 10,        // a tracer is attached to the peer
    ImageChanged = 11,  // the peer runs another executable than the one vetted
};

const char* statusText(Status status);

// The requirement for a signer, built from the format above.
std::string requirementText(const std::string& signerCommonName);
// The signer's common name of a requirement text; nullopt when the text has another form.
std::optional<std::string> parseRequirement(const std::string& text);

// Where the signature of an executable is kept; nullopt when it sits in no bundle's
// Contents/MacOS.
std::optional<std::filesystem::path> signaturePath(const std::filesystem::path& executable);

// Opens a signature file for reading: NoSignature when there is none, BadSignature when it is
// no regular file (a pipe there would otherwise hold the reader up for good).
Status openSignatureFile(const std::filesystem::path& path, UniqueFd& fd);
// Opens the anchor file, never through a link; an empty descriptor when it is missing or not
// root's (or the caller's) alone to write.
UniqueFd openAnchorFile(const std::filesystem::path& path);

// The signature-check helper: its program name in the agent bundle's Contents/Helpers, and the
// descriptors it is handed (the executable, its signature, the anchor file). Its only argument
// is the requirement; its exit status, the Status.
inline constexpr const char* kSignatureCheckerName = "sentrel-signcheck";
inline constexpr int kCheckedExecutableFd = 3;
inline constexpr int kCheckedSignatureFd = 4;
inline constexpr int kCheckedAnchorFd = 5;

// How long the service waits for the signature-check helper before it refuses the peer.
inline constexpr std::chrono::milliseconds kSignatureCheckLimit{10000};

// Runs the signature-check helper `checker` on the three open files.
Status checkSignatureWithHelper(const std::filesystem::path& checker,
                                const std::string& requirement, int executableFd, int signatureFd,
                                int anchorFd,
                                std::chrono::milliseconds limit = kSignatureCheckLimit);

// What names a file's bytes without reading them: for a root-owned file only root can write,
// any change of its bytes changes one of these.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;  // nanoseconds
    std::int64_t changed = 0;   // nanoseconds
    bool operator==(const FileIdentity&) const = default;
};

// Signature checks that passed, so a repeat connection of the same agent skips the hash. Keyed
// by the executable's and the anchor's identity and the requirement; holds only root-owned
// executables only root can write. Safe to use from several threads.
class SignatureCache {
  public:
    static constexpr std::size_t kCapacity = 16;
    bool contains(const FileIdentity& executable, const FileIdentity& anchor,
                  const std::string& requirement) const;
    void insert(const FileIdentity& executable, const FileIdentity& anchor,
                const std::string& requirement);

  private:
    struct Entry {
        FileIdentity executable, anchor;
        std::string requirement;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // oldest first
};

// The code mappings a vetting found to be root's files: a later check of the same process
// does not look at those files again (only root could change their owner or mode), while it
// still looks at every mapping's pages. Keyed by what the kernel reports of each mapping.
class KnownMappings {
  public:
    struct Key {
        std::uint64_t start = 0, end = 0, offset = 0, inode = 0;
        std::uint32_t deviceMajor = 0, deviceMinor = 0;
        std::string path;
        auto operator<=>(const Key&) const = default;
    };
    // The same facts with the path where the kernel's answer holds it, looked up without a copy.
    struct KeyView {
        std::uint64_t start = 0, end = 0, offset = 0, inode = 0;
        std::uint32_t deviceMajor = 0, deviceMinor = 0;
        std::string_view path;
        auto operator<=>(const KeyView&) const = default;
    };
    bool contains(const KeyView& key) const { return keys_.contains(key); }
    bool contains(const Key& key) const { return keys_.contains(key); }
    void insert(Key key) { keys_.insert(std::move(key)); }
    bool empty() const { return keys_.empty(); }
    auto begin() const { return keys_.begin(); }
    auto end() const { return keys_.end(); }

  private:
    struct Less {
        using is_transparent = void;
        static KeyView view(const KeyView& k) { return k; }
        static KeyView view(const Key& k) {
            return {k.start, k.end, k.offset, k.inode, k.deviceMajor, k.deviceMinor, k.path};
        }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return view(a) < view(b);
        }
    };
    std::set<Key, Less> keys_;
};

// Files already found to hold code soundly (regular, root-owned, not writable by group or
// others, still linked), shared by every connection's vetting, so a repeat connection need not
// look each of its code mappings up through the peer's map_files. Keyed by the device and
// inode the kernel reports for a mapping; each entry holds an O_PATH descriptor of that very
// file, so while it is held its inode cannot be freed and its number names no other file
// (kept only on file systems whose inode numbers are the files' own on disk, not handed out
// from a counter that wraps). A hit still reads the owner and mode through the descriptor: a
// file root has since opened to others, or unlinked, is dropped and looked at in full. At most
// `capacity` descriptors are held, the least recently seen dropped first; a replaced library's old
// file stays on disk until dropped. Safe to use from several threads.
class MappedFileCache {
  public:
    static constexpr std::size_t kCapacity = 256;
    struct Key {
        std::uint32_t deviceMajor = 0, deviceMinor = 0;
        std::uint64_t inode = 0;
        auto operator<=>(const Key&) const = default;
    };
    explicit MappedFileCache(std::size_t capacity = kCapacity);
    ~MappedFileCache();
    MappedFileCache(const MappedFileCache&) = delete;
    MappedFileCache& operator=(const MappedFileCache&) = delete;

    // True when the file is held and still sound.
    bool holdsSound(const Key& key);
    // Keeps `file` (an O_PATH descriptor) when it is the file `key` names, it is sound and its
    // file system's inode numbers are unique.
    void insert(const Key& key, UniqueFd file);
    std::size_t size() const;

  private:
    struct Entry {
        Key key;
        UniqueFd file;
    };
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::list<Entry> entries_;  // most recently seen first
    std::map<Key, std::list<Entry>::iterator> index_;
};

// The checks that must hold for every request, not only at the connection: no tracer; every
// executable mapping an unchanged root-owned file on disk that only root can write; and, when
// `executable` is given, still that executable. `known`: what the vetting recorded; `files`:
// files found sound before, consulted and added to.
Status checkRunningPeer(const AuditToken& token, const FileIdentity* executable = nullptr,
                        const KnownMappings* known = nullptr, MappedFileCache* files = nullptr);

namespace detail {
struct PeerFiles;
}

// checkRunningPeer for one vetted connection, before each of its requests. The peer's /proc
// folder and its status file stay open from one check to the next, so a check costs little
// more than the reads; maps and pagemap are opened afresh each time, since they go on naming
// the memory the process had when opened, even after it has run another program. One check
// runs at a time.
class RunningPeerChecks {
  public:
    RunningPeerChecks(AuditToken token, FileIdentity executable, KnownMappings known);
    ~RunningPeerChecks();
    RunningPeerChecks(const RunningPeerChecks&) = delete;
    RunningPeerChecks& operator=(const RunningPeerChecks&) = delete;

    Status check();
    // The same without the look at the code: the tracer, the executable, still alive.
    Status checkProcess();

  private:
    Status run(bool code);

    const AuditToken token_;
    const FileIdentity executable_;
    const KnownMappings known_;
    std::mutex mutex_;  // one check at a time: the files' state is shared
    std::unique_ptr<detail::PeerFiles> files_;
};

// Checks the running peer: the checks above, then its image read through /proc/<pid>/exe
// while the token's pidfd shows it is still the same process; the signature is checked by the
// helper program `checker`, handed the image, the signature and the anchor as open
// descriptors, unless `cache` holds a pass for the same files. On Valid, `executable` (when
// given) receives the image's identity and `mappings` the code mappings found sound. `files`:
// the service's files found sound by earlier vettings, consulted and added to.
Status validateProcess(const AuditToken& token, const std::string& requirement,
                       const std::filesystem::path& anchorFile,
                       const std::filesystem::path& checker,
                       std::chrono::milliseconds limit = kSignatureCheckLimit,
                       SignatureCache* cache = nullptr, FileIdentity* executable = nullptr,
                       KnownMappings* mappings = nullptr, MappedFileCache* files = nullptr);

namespace detail {
// One line of /proc/<pid>/maps as the checks read it (its path is the user's to choose);
// nullopt when it is not shaped as one.
struct MapsLine {
    std::uint64_t start = 0, end = 0;
    bool executable = false;
    std::string_view path;
};
std::optional<MapsLine> parseMapsLine(std::string_view line);

// For tests: read the whole maps text even where the kernel answers per-mapping queries, as
// kernels before 6.11 make the checks do.
void setMappingQueriesAllowed(bool allowed);
// For tests: look at pages through pagemap's entries even where the kernel has the page scan,
// as kernels before 6.7 make the checks do.
void setPageScansAllowed(bool allowed);
}  // namespace detail

}  // namespace platform::security
