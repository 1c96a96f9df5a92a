// The service's side of the port lister's kernel iterator links: made once by the lister's own
// run, received bounded, passed to the lister's whole walks as descriptors 3 and 4.
#include <fcntl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "SentrelXPC/KernelIteratorLinks.h"
#include "tests/support/TempDir.h"

namespace sentrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

void sendWith(int socketFd, const std::string& text, const std::vector<int>& fds) {
    iovec data{const_cast<char*>(text.data()), text.size()};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))] = {};
    if (!fds.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
    }
    ASSERT_EQ(::sendmsg(socketFd, &message, 0), static_cast<ssize_t>(text.size()));
}

void writeScript(const fs::path& path, const std::string& body) {
    test::writeFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

std::string text(const std::optional<Bytes>& output) {
    return output ? std::string(output->begin(), output->end()) : "(no output)";
}

// What a lister that is not ours may send: nothing, its reason, too many descriptors, or two
// that are no links. None is taken, none stays open, and nothing waits for more.
TEST(IteratorLinks, TakesExactlyTwoLinksAndClosesWhateverElseCame) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    struct Case {
        const char* name;
        std::string text;
        std::vector<int> fds;
        bool send;
        std::string why;  // a part of the reason
    };
    const Case cases[] = {
        {"nothing", "", {}, false, "sent nothing"},
        {"its reason", "no BPF \x01here", {}, true, "no BPF ?here"},
        {"three descriptors", "links", {pipeFds[0], pipeFds[1], pipeFds[0]}, true, "more than two"},
        {"pipes", "links", {pipeFds[0], pipeFds[1]}, true, "something else"},
        {"one", "links", {pipeFds[0]}, true, "something else"},
    };
    for (const Case& c : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        if (c.send) sendWith(pair[1], c.text, c.fds);
        const std::size_t before = openDescriptors();
        std::string why;
        EXPECT_FALSE(receiveIteratorLinks(pair[0], why)) << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        EXPECT_EQ(openDescriptors(), before) << c.name;
        ::close(pair[0]);
        ::close(pair[1]);
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(IteratorLinks, TheListersOwnRunMakesTwoLinks) {
    std::string why;
    const auto links = makeIteratorLinks(SENTREL_PORTLISTER_PATH, 10s, why);
    if (!links) GTEST_SKIP() << "this kernel makes no iterators here: " << why;
    for (int fd : {links->files.get(), links->mappings.get()}) {
        char kind[64] = {};
        ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), kind, 63), 0);
        EXPECT_STREQ(kind, "anon_inode:bpf_link");
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // never leaks into others
    }
}

// A helper that ends without sending, one that hangs, and one the kernel refuses (as a user
// without privileges): each is a clear failure within the time limit.
TEST(IteratorLinks, GivesUpOnAListerThatSendsNothingHangsOrIsRefused) {
    test::TempDir dir;
    writeScript(dir / "hangs", "exec sleep 30\n");
    writeScript(dir / "unprivileged", std::string("exec setpriv --reuid=65534 --regid=65534 "
                                                  "--clear-groups '") +
                                          SENTREL_PORTLISTER_PATH + "' \"$@\"\n");
    struct Case {
        std::string lister;
        std::string why;
    };
    const Case cases[] = {{"/bin/true", "sent nothing"},
                          {(dir / "hangs").string(), "did not end in time"},
                          {(dir / "unprivileged").string(), "privilege"}};
    // Where nobody may not run the lister from the build folder, that case shows nothing.
    const bool nobodyRunsIt = std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                                           std::string(SENTREL_PORTLISTER_PATH) + "' 2>/dev/null")
                                              .c_str()) == 64 << 8;
    for (const Case& c : cases) {
        if (c.why == "privilege" && !nobodyRunsIt) continue;
        const auto start = std::chrono::steady_clock::now();
        std::string why;
        EXPECT_FALSE(makeIteratorLinks(c.lister, 500ms, why)) << c.lister;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.lister;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.lister << ": " << why;
    }
}

TEST(IteratorLinks, AFailureIsLoggedOnceAndNeverTriedAgain) {
    std::vector<std::pair<int, std::string>> logged;
    KernelIteratorLinks links(
        "/nonexistent/sentrel-portlister",
        [&](int level, const std::string& message) { logged.emplace_back(level, message); });
    EXPECT_EQ(links.get(), nullptr);
    EXPECT_EQ(links.get(), nullptr);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, LOG_NOTICE);
    EXPECT_NE(logged[0].second.find("walks /proc"), std::string::npos) << logged[0].second;
}

// The lister's whole walks get the links as 3 and 4; its walks of chosen processes and every
// other program run as they always did.
TEST(IteratorLinks, OnlyTheListersWholeWalksGetTheLinks) {
    auto links = std::make_shared<KernelIteratorLinks>(SENTREL_PORTLISTER_PATH, nullptr);
    if (!links->get()) GTEST_SKIP() << "this kernel makes no iterators here";
    test::TempDir dir;
    const std::string lister = (dir / "lister").string();
    writeScript(lister, "echo \"$@\"; readlink /proc/self/fd/3 /proc/self/fd/4\n");
    std::vector<std::vector<std::string>> passedOn;
    auto base = [&](const std::string& path, const std::vector<std::string>& arguments,
                    std::size_t) -> std::optional<Bytes> {
        passedOn.push_back(arguments);
        passedOn.back().insert(passedOn.back().begin(), path);
        return Bytes{};
    };
    const auto runTool = withIteratorLinks(lister, base, links);
    EXPECT_EQ(text(runTool(lister, {"-p", "1", "--holds"}, 4096)),
              "-p 1 --holds --iterators 3,4\nanon_inode:bpf_link\nanon_inode:bpf_link\n");
    EXPECT_TRUE(passedOn.empty());
    runTool(lister, {"-p", "1", "--holds", "--only", "2"}, 4096);
    runTool("/bin/other", {"-p", "1"}, 4096);
    EXPECT_EQ(passedOn,
              (std::vector<std::vector<std::string>>{{lister, "-p", "1", "--holds", "--only", "2"},
                                                     {"/bin/other", "-p", "1"}}));
}

}  // namespace
}  // namespace sentrel
