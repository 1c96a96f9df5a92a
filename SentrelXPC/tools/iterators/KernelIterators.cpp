/*
 * Vets iterator links, checks the pid namespace and reads walk records, through the raw bpf system
 * call and /proc. A link is identified by asking the kernel about the descriptor, then about the
 * program behind it. Reading creates a fresh iterator from the link and joins its byte stream back
 * into whole records. The functions share no state, and failures come back as text, mostly built
 * from errno.
 */
#include "SentrelXPC/tools/iterators/KernelIterators.h"

#include <linux/bpf.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "Platform/UniqueFd.h"

namespace sentrel::signals {

namespace {

using platform::UniqueFd;

// The initial pid namespace's inode number, fixed in the kernel.
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCU;
// A read returns at most the kernel's iterator buffer (eight pages); a little more costs nothing.
constexpr std::size_t kReadBytes = 64 * 1024;
// Reads that return nothing new (EINTR, EAGAIN after a long stretch without records) before
// the walk is given up; the kernel ends every iterator, this only guards against a loop.
constexpr int kMaxIdleReads = 1000;

// The kernel rejects a command when attr bytes it does not use are nonzero, so callers start from
// an empty attr.
long bpf(int command, bpf_attr& attr) {
    return ::syscall(SYS_bpf, command, &attr, sizeof attr);
}

// bpf_attr carries user pointers as 64-bit integers; going through uintptr_t widens a 32-bit
// pointer without sign extension.
std::uint64_t address(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

// Reads errno, so call it before anything else can change it.
std::string failure(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

// Narrows down in three steps: the descriptor is a BPF link, the link is an iterator over the
// expected target, and its program has the expected type and name. The first mismatch is returned
// as text.
std::optional<std::string> notOurIteratorLink(int fd, bool files) {
    const char* const program = files ? SENTREL_WALK_FILES_PROGRAM : SENTREL_WALK_MAPS_PROGRAM;
    const char* const target = files ? "task_file" : "task_vma";
    const std::string which = "descriptor " + std::to_string(fd);
    // The information call answers for maps and programs too, in their own layout: the kind of
    // descriptor comes from the kernel's name for it first.
    char kind[64];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating zero; the byte held back here is where it goes.
    const ssize_t length = ::readlink(self.c_str(), kind, sizeof kind - 1);
    if (length < 0) return which + " is not open";
    kind[length] = 0;
    if (std::strcmp(kind, "anon_inode:bpf_link") != 0)
        return which + " is no BPF link (" + kind + ")";

    char targetName[32] = {};
    bpf_link_info link{};
    // The kernel writes the target's name through this pointer rather than into the struct, so the
    // buffer must be set before the query.
    link.iter.target_name = address(targetName);
    link.iter.target_name_len = sizeof targetName;
    bpf_attr attr{};
    attr.info.bpf_fd = static_cast<__u32>(fd);
    attr.info.info_len = sizeof link;
    attr.info.info = address(&link);
    if (bpf(BPF_OBJ_GET_INFO_BY_FD, attr) != 0)
        return failure(("cannot ask about " + which).c_str());
    targetName[sizeof targetName - 1] = 0;
    if (link.type != BPF_LINK_TYPE_ITER || std::strcmp(targetName, target) != 0)
        return which + " is no " + target + " iterator";

    // attr is a union still holding the previous request, so it is cleared before each new
    // command.
    attr = bpf_attr{};
    attr.prog_id = link.prog_id;
    // The link names its program by id only, and the information call wants a descriptor.
    UniqueFd prog(static_cast<int>(bpf(BPF_PROG_GET_FD_BY_ID, attr)));
    if (!prog) return failure(("cannot open the program of " + which).c_str());
    bpf_prog_info info{};
    attr = bpf_attr{};
    attr.info.bpf_fd = static_cast<__u32>(prog.get());
    attr.info.info_len = sizeof info;
    attr.info.info = address(&info);
    if (bpf(BPF_OBJ_GET_INFO_BY_FD, attr) != 0)
        return failure(("cannot ask about the program of " + which).c_str());
    info.name[sizeof info.name - 1] = 0;
    // The kernel's name field holds 15 characters and a zero. "sentrel_files" has 13 and compares
    // whole; a name over 15 would be cut and never match.
    if (info.type != BPF_PROG_TYPE_TRACING || std::strcmp(info.name, program) != 0)
        return which + " runs another program (" + info.name + ")";
    return std::nullopt;
}

std::optional<std::string> notInInitialPidNamespace() {
    struct stat st {};
    if (::stat("/proc/self/ns/pid", &st) != 0) return failure("cannot read /proc/self/ns/pid");
    if (st.st_ino != kInitialPidNamespace) return "this process runs in a pid namespace of its own";
    // /proc may be another namespace's even so.
    char self[32];
    // /proc/self shows the pid as that mount's namespace counts it: if it reads "17" while
    // getpid() gives 4242, the two number processes differently.
    const ssize_t length = ::readlink("/proc/self", self, sizeof self - 1);
    if (length <= 0 ||
        std::string(self, static_cast<std::size_t>(length)) != std::to_string(::getpid()))
        return "/proc belongs to another pid namespace";
    return std::nullopt;
}

// maxRecords bounds the whole of out, including records it held before the call. On failure,
// records from earlier reads stay in out.
bool readIterator(int linkFd, std::vector<WalkRecord>& out, std::size_t maxRecords,
                  std::string& error) {
    bpf_attr attr{};
    attr.iter_create.link_fd = static_cast<__u32>(linkFd);
    UniqueFd iterator(static_cast<int>(bpf(BPF_ITER_CREATE, attr)));
    if (!iterator) {
        error = failure("cannot start the kernel iterator");
        return false;
    }
    alignas(WalkRecord) char buffer[kReadBytes];
    std::size_t held = 0;  // bytes of a record that a read left cut
    int idle = 0;
    for (;;) {
        // New bytes land behind the cut record. held is always less than one 24-byte record, so
        // there is room left to read into.
        const ssize_t got = ::read(iterator.get(), buffer + held, sizeof buffer - held);
        if (got < 0) {
            // Only idle reads in a row count, since any data sets the counter back to zero.
            if ((errno == EINTR || errno == EAGAIN) && ++idle < kMaxIdleReads) continue;
            error = failure("cannot read the kernel iterator");
            return false;
        }
        if (got == 0) break;
        idle = 0;
        const std::size_t bytes = held + static_cast<std::size_t>(got);
        const std::size_t whole = bytes / sizeof(WalkRecord);
        if (out.size() + whole > maxRecords) {
            error = "the kernel iterator gave more than " + std::to_string(maxRecords) + " records";
            return false;
        }
        const std::size_t first = out.size();
        out.resize(first + whole);
        std::memcpy(out.data() + first, buffer, whole * sizeof(WalkRecord));
        // Example: a first read of 100 bytes holds 4 records (96 bytes); the last 4 bytes move to
        // the front, and the next read continues at offset 4.
        held = bytes - whole * sizeof(WalkRecord);
        std::memmove(buffer, buffer + whole * sizeof(WalkRecord), held);
    }
    // Leftover bytes at the end mean the stream was not made of whole records, so the walk is
    // reported as failed.
    if (held != 0) {
        error = "the kernel iterator ended inside a record";
        return false;
    }
    return true;
}

// Example: 0x800001 splits into major 8 and minor 1, which makedev packs as 0x801. Without this,
// device numbers would not compare equal to st_dev.
std::uint64_t userDevice(std::uint64_t kernelDevice) {
    return makedev(static_cast<unsigned>(kernelDevice >> 20),
                   static_cast<unsigned>(kernelDevice & 0xfffffU));
}

}  // namespace sentrel::signals
