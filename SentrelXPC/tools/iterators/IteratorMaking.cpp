/*
 * Loads the embedded BPF object, attaches its two iterator programs and passes the resulting link
 * descriptors over a Unix socket. makeIterators vets the socket, make does the kernel work or
 * leaves a reason in why, and sendMessage carries either outcome. libbpf's messages gather in
 * loaderLog meanwhile and are printed only when the run fails. An open link descriptor keeps its
 * program attached, so the object and libbpf's own handles can be closed before the message goes
 * out.
 */
#include "SentrelXPC/tools/iterators/IteratorMaking.h"

#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Platform/UniqueFd.h"
#include "SentrelXPC/tools/ProcFiles.h"
#include "SentrelXPC/tools/iterators/EmbeddedWalkObject.h"
#include "SentrelXPC/tools/iterators/KernelIterators.h"
#include "SentrelXPC/tools/iterators/WalkRecord.h"

namespace sentrel::signals {

namespace {

using platform::UniqueFd;

// What the loader said, for the message when it fails; a verifier's log can be long.
constexpr std::size_t kMaxLoaderLog = 8 * 1024;
// Shared by the whole file because libbpf's print callback has no argument for a caller's own
// data.
std::string loaderLog;

int keepLoaderWarnings(enum libbpf_print_level level, const char* format, va_list args) {
    // The limit is tested before a line is added, so the log can pass it by one line: at 8191
    // bytes another 1023 still fit.
    if (level == LIBBPF_DEBUG || loaderLog.size() >= kMaxLoaderLog) return 0;
    char line[1024];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    // vsnprintf returns the length it wanted, not what it wrote: for a 3000-character message n is
    // 3000 but line holds 1023, hence the min.
    if (n > 0) loaderLog.append(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
    return 0;
}

struct ObjectCloser {
    void operator()(bpf_object* object) const { bpf_object__close(object); }
};
struct LinkCloser {
    void operator()(bpf_link* link) const { bpf_link__destroy(link); }
};

bool lockedDown() {
    // The kernel puts the active mode in brackets, as in "none integrity [confidentiality]", so
    // the brackets must be part of the search. An unreadable file counts as not locked down.
    auto text = readFileAt(AT_FDCWD, "/sys/kernel/security/lockdown", 256);
    return text && text->find("[confidentiality]") != std::string::npos;
}

// Why the kernel refused, from the loader's error number.
std::string refusal(const char* step, int error) {
    // Lockdown and missing privilege give the same error numbers; only the lockdown file tells
    // them apart.
    if (error == EPERM || error == EACCES) {
        if (lockedDown())
            return "the kernel is locked down (confidentiality), which forbids programs that "
                   "read kernel memory";
        return "no privilege to load BPF programs: run it as root (with CAP_BPF and CAP_PERFMON)";
    }
    if (error == ENOSYS) return "this kernel has no BPF system call";
    return std::string("the kernel refused to ") + step +
           " the iterator programs: " + std::strerror(error);
}

// The program's link as a descriptor of our own; the loader's handle on it is let go.
UniqueFd attach(bpf_object* object, const char* name, std::string& why) {
    bpf_program* program = bpf_object__find_program_by_name(object, name);
    if (!program) {
        why = std::string("the embedded object has no program ") + name;
        return UniqueFd();
    }
    // The handle closes its own descriptor when it goes out of scope, so the link survives this
    // function only through the duplicate made below.
    std::unique_ptr<bpf_link, LinkCloser> link(bpf_program__attach_iter(program, nullptr));
    if (!link) {
        why = refusal("attach", errno);
        return UniqueFd();
    }
    // The lower bound of 3 keeps the duplicate off the standard streams' numbers.
    UniqueFd fd(::fcntl(bpf_link__fd(link.get()), F_DUPFD_CLOEXEC, 3));
    if (!fd) why = std::string("cannot keep the link: ") + std::strerror(errno);
    return fd;
}

// The cheap checks come first, so a system that cannot work is turned down before the loader runs.
// When only the second attach fails, files still holds a link, but the false return keeps the
// caller from sending it.
bool make(UniqueFd& files, UniqueFd& mappings, std::string& why) {
    // Every later run would find the same and walk /proc.
    if (auto elsewhere = notInInitialPidNamespace()) {
        why = *elsewhere + ", where the iterators' process ids are not /proc's";
        return false;
    }
    if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) {
        why =
            "this kernel publishes no type information (/sys/kernel/btf/vmlinux), which the "
            "iterator programs need";
        return false;
    }
    // Set before the object is opened, so that messages from opening it are kept as well.
    libbpf_set_print(keepLoaderWarnings);
    LIBBPF_OPTS(bpf_object_open_opts, options, .object_name = "sentrel_walk");
    std::unique_ptr<bpf_object, ObjectCloser> object(
        bpf_object__open_mem(sentrel_walk_object, walkObjectSize(), &options));
    if (!object) {
        why =
            std::string("the embedded iterator programs cannot be opened: ") + std::strerror(errno);
        return false;
    }
    if (const int error = bpf_object__load(object.get()); error != 0) {
        // The load call returns a negative error number, while refusal compares positive ones such
        // as EPERM.
        why = refusal("load", -error);
        return false;
    }
    files = attach(object.get(), SENTREL_WALK_FILES_PROGRAM, why);
    if (!files) return false;
    mappings = attach(object.get(), SENTREL_WALK_MAPS_PROGRAM, why);
    return mappings.valid();
}

// One message: the text, with the descriptors when there are any.
bool sendMessage(int socketFd, const std::string& text, const int* fds, std::size_t count) {
    iovec data{const_cast<char*>(text.data()), text.size()};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // Room for two descriptors, so count must not exceed 2.
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    if (count > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(count * sizeof(int));
        // CMSG_FIRSTHDR looks at msg_controllen and gives null when it is too small, so the length
        // has to be set first.
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
    }
    for (;;) {
        // With MSG_NOSIGNAL a closed peer shows up as an EPIPE error instead of a signal that
        // would end the process before it can print the reason.
        if (::sendmsg(socketFd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()))
            return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

int makeIterators(int socketFd) {
    struct stat st {};
    if (::fstat(socketFd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr,
                     "sentrel-portlister: --make-iterators needs a Unix socket's "
                     "descriptor, and %d is none\n",
                     socketFd);
        return 64;
    }
    UniqueFd files, mappings;
    std::string why;
    if (make(files, mappings, why)) {
        const int fds[2] = {files.get(), mappings.get()};
        // The receiver gets descriptors of its own through SCM_RIGHTS, so the ones here may close
        // on return. A failed send falls through to the failure path with a new reason.
        if (sendMessage(socketFd, "links", fds, 2)) return 0;
        why = std::string("cannot send the links: ") + std::strerror(errno);
    }
    // The result is ignored: standard error gets the same reason, and the exit status is 1 either
    // way.
    sendMessage(socketFd, why, nullptr, 0);
    std::fprintf(stderr,
                 "sentrel-portlister: cannot make the kernel iterators: %s; walks read "
                 "/proc instead\n",
                 why.c_str());
    if (!loaderLog.empty()) std::fprintf(stderr, "%s", loaderLog.c_str());
    return 1;
}

}  // namespace sentrel::signals
