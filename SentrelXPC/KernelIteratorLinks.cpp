/*
 * Obtains two BPF links from one run of the port lister and lends them to its later runs. The
 * first run that qualifies goes through get(), which starts the lister with one end of a socket
 * pair, waits for it to end and then reads the descriptors from the other end. The outcome, good
 * or bad, is kept for the life of the object. Without links, a run goes to the base function with
 * its arguments unchanged.
 */
#include "SentrelXPC/KernelIteratorLinks.h"

#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Shared/TaskRunner.h"

namespace sentrel {

namespace {

using platform::UniqueFd;

// This and kFilesFd are both 3 without a clash, because they belong to different runs of the
// lister. The number must match the "3" passed after --make-iterators.
constexpr int kListerSocketFd = 3;
constexpr int kFilesFd = 3;
constexpr int kMappingsFd = 4;
// The lister's reason when it fails is a line; more is cut.
constexpr std::size_t kMaxReason = 512;

// readlink adds no terminator, so the string is built from the returned length; a target longer
// than the buffer comes back cut to 64 bytes and cannot match.
bool isBpfLink(int fd) {
    char kind[64];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(self.c_str(), kind, sizeof kind);
    return length > 0 &&
           std::string(kind, static_cast<std::size_t>(length)) == "anon_inode:bpf_link";
}

// The lister's words, fit for one log line.
std::string loggable(const char* text, std::size_t length) {
    std::string out(text, length);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    return out;
}

}  // namespace

std::optional<IteratorLinkPair> receiveIteratorLinks(int socketFd, std::string& why) {
    char text[kMaxReason];
    iovec data{text, sizeof text};
    // Room for one descriptor more than two, to tell a lister that sent too many.
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(socketFd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        why = std::string("the port lister sent nothing (") + std::strerror(errno) + ")";
        return std::nullopt;
    }
    // Each received descriptor gets an owner before the checks start, so every early return below
    // closes them.
    std::vector<UniqueFd> fds;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len includes the header: for two descriptors on a 64-bit system it is 24 and
        // CMSG_LEN(0) is 16, so 8 / 4 gives 2.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            fds.emplace_back(fd);
        }
    }
    const std::string said = loggable(text, static_cast<std::size_t>(got));
    // Three descriptors fit the buffer and are caught by the count; when more come than fit, the
    // kernel sets MSG_CTRUNC.
    if ((message.msg_flags & MSG_CTRUNC) != 0 || fds.size() > 2) {
        why = "the port lister sent more than two descriptors";
        return std::nullopt;
    }
    if (fds.empty()) {
        why = said.empty() ? "the port lister sent nothing" : said;
        return std::nullopt;
    }
    if (fds.size() != 2 || said != "links" || !isBpfLink(fds[0].get()) ||
        !isBpfLink(fds[1].get())) {
        why = "the port lister sent something else than its two links";
        return std::nullopt;
    }
    // Position alone tells the links apart: the first one sent is files, the second mappings.
    return IteratorLinkPair{std::move(fds[0]), std::move(fds[1])};
}

std::optional<IteratorLinkPair> makeIteratorLinks(const std::string& listerPath,
                                                  std::chrono::milliseconds limit,
                                                  std::string& why) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        why = std::string("no socket pair: ") + std::strerror(errno);
        return std::nullopt;
    }
    UniqueFd ours(pair[0]);
    {
        // The inner scope closes this end before the read, so a lister that exited without sending
        // leaves an end of file, which is reported as having sent nothing.
        UniqueFd theirs(pair[1]);
        // Ended within the limit (or killed at it) before anything is read: what it sent waits
        // in the socket.
        if (!execTask(listerPath, std::vector<std::string>{"--make-iterators", "3"}, true, 4096,
                      limit, {{theirs.get(), kListerSocketFd}})) {
            why = "the port lister's run to make them failed or did not end in time";
            return std::nullopt;
        }
    }
    return receiveIteratorLinks(ours.get(), why);
}

KernelIteratorLinks::KernelIteratorLinks(std::string listerPath, Log log)
    : listerPath_(std::move(listerPath)), log_(std::move(log)) {}

// Concurrent first callers wait here until the one attempt is over. After that links_ is not
// written again, so the pointer stays good as long as this object lives.
const IteratorLinkPair* KernelIteratorLinks::get() {
    std::call_once(made_, [this] {
        std::string why;
        links_ = makeIteratorLinks(listerPath_, kHelperRunLimit, why);
        if (log_) {
            if (links_)
                log_(LOG_INFO, "the port lister walks processes through kernel iterators");
            else
                log_(LOG_NOTICE, "no kernel iterators for the port lister (" + why +
                                     "); it walks /proc instead");
        }
    });
    return links_ ? &*links_ : nullptr;
}

decltype(EnumeratorSystem::runTool) withIteratorLinks(std::string listerPath,
                                                      decltype(EnumeratorSystem::runTool) base,
                                                      std::shared_ptr<KernelIteratorLinks> links) {
    return [listerPath = std::move(listerPath), base = std::move(base), links = std::move(links)](
               const std::string& path, const std::vector<std::string>& arguments,
               std::size_t maxOutput) -> std::optional<Bytes> {
        // A walk of chosen processes reads /proc: the lister would not use them.
        if (path != listerPath ||
            std::find(arguments.begin(), arguments.end(), "--only") != arguments.end())
            return base(path, arguments, maxOutput);
        const IteratorLinkPair* held = links->get();
        if (!held) return base(path, arguments, maxOutput);
        std::vector<std::string> withLinks = arguments;
        withLinks.push_back("--iterators");
        withLinks.push_back(std::to_string(kFilesFd) + "," + std::to_string(kMappingsFd));
        // Calls execTask directly because base takes no descriptors. The numbers given after
        // --iterators and those mapped here come from the same constants, and the captured links
        // object keeps the descriptors open during the run.
        return execTask(path, withLinks, true, maxOutput, kHelperRunLimit,
                        {{held->files.get(), kFilesFd}, {held->mappings.get(), kMappingsFd}});
    };
}

}  // namespace sentrel
