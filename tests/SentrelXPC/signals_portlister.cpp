// The port lister on real processes that share known objects with a stand-in daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "Platform/Utf8.h"
#include "SentrelXPC/KernelIteratorLinks.h"
#include "SentrelXPC/tools/ProcFiles.h"
#include "SentrelXPC/tools/SharedObjects.h"
#include "tests/support/HolderProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace sentrel::signals;
using sentrel::test::HolderProcess;

// The peer id as the service reads it: the text between the first two parentheses.
pid_t servicePeer(const std::string& line) {
    auto open = line.find('(');
    auto close = line.find(')', open + 1);
    if (open == std::string::npos || close == std::string::npos) return -1;
    return std::atoi(line.substr(open + 1, close - open - 1).c_str());
}

std::string runPortLister(const std::string& argument) {
    std::string command = std::string("'") + SENTREL_PORTLISTER_PATH + "' -p " + argument;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// A daemon holding one object of each kind, each shared with exactly one client; plus
// objects that must not count: its own socket pair, its own pipe, /dev/null, a regular file
// that another process holds too, and a listening socket.
class PortListerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        int pair[2], ownPair[2], pipeFds[2], ownPipe[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ownPair), 0);
        ASSERT_EQ(::pipe(pipeFds), 0);
        ASSERT_EQ(::pipe(ownPipe), 0);
        // A name the process chose, with parentheses and a byte that is not UTF-8.
        int memfd = ::memfd_create("buffer (test) \xff", 0);
        ASSERT_GE(memfd, 0);
        ASSERT_EQ(::ftruncate(memfd, 8192), 0);
        int event = ::eventfd(0, 0);
        int otherEvent = ::eventfd(0, 0);
        shmName_ = "/dev/shm/sentrel-signals-" + std::to_string(::getpid());
        int shm = ::open(shmName_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(shm, 0);
        ASSERT_EQ(::ftruncate(shm, 4096), 0);
        std::string regular = (dir_ / "regular").string();
        sentrel::test::writeFile(regular, "x");
        int file = ::open(regular.c_str(), O_RDONLY);
        int devnull = ::open("/dev/null", O_RDONLY);

        socketPath_ = (dir_ / "daemon.sock").string();
        int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath_.c_str());
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        int accepted = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);

        daemon_ = std::make_unique<HolderProcess>(
            std::vector<int>{pair[0], ownPair[0], ownPair[1], pipeFds[0], ownPipe[0], ownPipe[1],
                             memfd, event, otherEvent, shm, file, devnull, listener, accepted});
        // A: the socket pair's other end, the memfd mapped twice without its descriptor, the
        // shared-memory file as a descriptor.
        socketClient_ =
            std::make_unique<HolderProcess>(std::vector<int>{pair[1], memfd, shm}, [memfd] {
                ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, memfd, 0);
                ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, memfd, 4096);
                ::close(memfd);
            });
        // B: the pipe's write end, the eventfd and the connected named socket.
        pipeClient_ = std::make_unique<HolderProcess>(std::vector<int>{pipeFds[1], event, client});
        // C: only what everyone holds: /dev/null and the same regular file; and the memfd
        // mapped privately (a copy-on-write view, which shares nothing it writes).
        bystander_ =
            std::make_unique<HolderProcess>(std::vector<int>{devnull, file, memfd}, [memfd] {
                ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, memfd, 0);
                ::close(memfd);
            });
        for (int fd :
             {pair[0], pair[1], ownPair[0], ownPair[1], pipeFds[0], pipeFds[1], ownPipe[0],
              ownPipe[1], memfd, event, otherEvent, shm, file, devnull, listener, client, accepted})
            ::close(fd);
    }
    void TearDown() override { ::unlink(shmName_.c_str()); }

    sentrel::test::TempDir dir_;
    std::string shmName_, socketPath_;
    std::unique_ptr<HolderProcess> daemon_, socketClient_, pipeClient_, bystander_;
};

std::multiset<std::pair<ObjectKind, pid_t>> kindsAndPeers(const std::vector<SharedObject>& lines) {
    std::multiset<std::pair<ObjectKind, pid_t>> found;
    for (const auto& entry : lines) found.emplace(entry.object.kind, entry.peer);
    return found;
}

// The maps ioctl (where the kernel has it) and the maps text must give the same answer.
TEST_F(PortListerFixture, ListsExactlyTheSharedObjectsWithTheirPeersFromEitherMapsReader) {
    auto peers = unixSocketPeers();
    ASSERT_TRUE(peers.has_value());
    pid_t a = socketClient_->pid(), b = pipeClient_->pid();
    std::multiset<std::pair<ObjectKind, pid_t>> expected{
        {ObjectKind::UnixSocket, a}, {ObjectKind::UnixSocket, b}, {ObjectKind::Pipe, b},
        {ObjectKind::Memfd, a},      {ObjectKind::EventFd, b},    {ObjectKind::SharedMemory, a}};
    for (MapsReading reading : {MapsReading::Query, MapsReading::Text}) {
        ListOptions options;
        options.maps = reading;
        auto shared = listSharedObjects(daemon_->pid(), *peers, options);
        ASSERT_TRUE(shared.has_value());
        EXPECT_EQ(kindsAndPeers(*shared), expected) << static_cast<int>(reading);
    }
}

// Asked about several processes, one walk gives each the lines its own run would, the other
// targets counting as peers.
TEST_F(PortListerFixture, OneWalkAnswersSeveralTargetsAsSeparateRunsWould) {
    auto peers = unixSocketPeers();
    ASSERT_TRUE(peers.has_value());
    const std::vector<pid_t> targets{daemon_->pid(), socketClient_->pid(), 999999999};
    auto together = listSharedObjects(targets, *peers);
    ASSERT_EQ(together.size(), 3u);
    for (std::size_t t = 0; t < 2; ++t) {
        auto alone = listSharedObjects(targets[t], *peers);
        ASSERT_TRUE(alone && together[t]);
        EXPECT_EQ(kindsAndPeers(*together[t]), kindsAndPeers(*alone)) << targets[t];
        for (std::size_t i = 0; i < alone->size() && i < together[t]->size(); ++i)
            EXPECT_EQ((*together[t])[i].label, (*alone)[i].label);
    }
    // The client's side names the daemon: the socket pair, the mapped memfd, the shm file.
    EXPECT_EQ(kindsAndPeers(*together[1]), (std::multiset<std::pair<ObjectKind, pid_t>>{
                                               {ObjectKind::UnixSocket, daemon_->pid()},
                                               {ObjectKind::Memfd, daemon_->pid()},
                                               {ObjectKind::SharedMemory, daemon_->pid()}}));
    EXPECT_FALSE(together[2].has_value());
}

TEST_F(PortListerFixture, ProgramPrintsOneSectionPerTargetWhenAskedAboutSeveral) {
    const std::string daemon = std::to_string(daemon_->pid());
    const std::string client = std::to_string(socketClient_->pid());
    std::string alone = runPortLister(daemon);
    std::string out = runPortLister(daemon + " -p " + client + " -p 999999999");
    ASSERT_EQ(out.rfind("target " + daemon + "\n" + alone, 0), 0u) << out;
    std::string rest = out.substr(("target " + daemon + "\n" + alone).size());
    EXPECT_EQ(rest.rfind("target " + client + "\n", 0), 0u) << out;
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 4) << out;  // header and 3 lines
}

TEST_F(PortListerFixture, ProgramOutputGivesThePeerInTheFirstParentheses) {
    std::map<pid_t, int> counts;
    std::string out = runPortLister(std::to_string(daemon_->pid()));
    for (std::size_t start = 0, end; start < out.size(); start = end + 1) {
        end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        // The memfd's own name holds parentheses; they must not shift the peer.
        ++counts[servicePeer(line)];
    }
    std::map<pid_t, int> expected{{socketClient_->pid(), 3}, {pipeClient_->pid(), 3}};
    EXPECT_EQ(counts, expected) << out;
    // The service reads the listing as UTF-8 text: one stray byte would cost all of it.
    EXPECT_TRUE(platform::utf8::isValid(out)) << out;
}

// Asked for its holdings and a few processes only, the lister names each object the daemon holds
// once, the same on every run while nothing changes, and walks no one else.
TEST_F(PortListerFixture, ProgramReportsHoldingsAndWalksOnlyTheProcessesGiven) {
    const std::string daemon = std::to_string(daemon_->pid());
    const std::string b = std::to_string(pipeClient_->pid());
    const std::string out = runPortLister(daemon + " --holds --only " + b + ",999999999");
    const std::string header = "target " + daemon + "\nholds ";
    ASSERT_EQ(out.rfind(header, 0), 0u) << out;
    const std::string holds =
        out.substr(header.size(), out.find('\n', header.size()) - header.size());
    // Both socket ends it holds, both pipes' ends (one pipe), memfd, two eventfds, shm: the
    // listener's socket has no peer and is no object to share.
    for (const char* kind : {"unix:", "pipe:", "memfd:", "eventfd:", "shm:"})
        EXPECT_NE(holds.find(kind), std::string::npos) << kind << " in " << holds;
    std::set<pid_t> peers;
    for (std::size_t start = 0, end; start < out.size(); start = end + 1) {
        end = out.find('\n', start);
        if (const pid_t peer = servicePeer(out.substr(start, end - start)); peer > 0)
            peers.insert(peer);
    }
    EXPECT_EQ(peers, std::set<pid_t>{pipeClient_->pid()}) << out;
    EXPECT_EQ(runPortLister(daemon + " --holds --only " + b), out);
    // The client's holdings differ from the daemon's; with an empty list only targets count.
    const std::string client =
        runPortLister(std::to_string(socketClient_->pid()) + " --holds --only ''");
    EXPECT_EQ(client.find(holds), std::string::npos) << client;
    EXPECT_EQ(std::count(client.begin(), client.end(), '\n'), 2) << client;
}

// The walk through the lister's kernel iterators, on the same world.
class IteratorWalk : public PortListerFixture {
  protected:
    void SetUp() override {
        PortListerFixture::SetUp();
        if (HasFatalFailure()) return;
        std::string why;
        links_ = sentrel::makeIteratorLinks(SENTREL_PORTLISTER_PATH, std::chrono::seconds(10), why);
        if (!links_) GTEST_SKIP() << "this kernel makes no iterators here: " << why;
    }
    IteratorLinks links() const { return {links_->files.get(), links_->mappings.get()}; }

    // Everything a walk answers, as the lister prints it; why holds the reason when it read
    // /proc although iterators were given.
    static std::string answer(const std::vector<pid_t>& targets, ListOptions options,
                              std::string* why = nullptr) {
        options.onProcWalk = [why](const std::string& reason) {
            if (why) *why = reason;
        };
        const auto peers = unixSocketPeers();
        std::vector<Holdings> holdings;
        const auto shared =
            listSharedObjects(targets, peers.value_or(SocketPeers{}), options, &holdings);
        std::string out;
        for (std::size_t t = 0; t < targets.size(); ++t) {
            out += "target " + std::to_string(targets[t]) + "\n";
            if (!shared[t]) continue;
            out += "holds " + holdings[t] + "\n";
            for (const SharedObject& entry : *shared[t]) out += formatLine(entry) + "\n";
        }
        return out;
    }

    std::optional<sentrel::IteratorLinkPair> links_;
};

TEST_F(IteratorWalk, GivesTheProcWalksAnswer) {
    const std::vector<std::vector<pid_t>> questions{
        {daemon_->pid()},
        {pipeClient_->pid()},  // holds nothing mappable: the mappings are not walked
        {daemon_->pid(), socketClient_->pid(), bystander_->pid(), 999999999}};
    // The mappings through their own iterator, or through /proc beside the files' iterator.
    for (const IteratorMappings mappings : {IteratorMappings::Iterator, IteratorMappings::Proc})
        for (const auto& targets : questions) {
            ListOptions options;
            options.iterators = links();
            options.iteratorMappings = mappings;
            std::string why;
            const std::string throughIterators = answer(targets, options, &why);
            EXPECT_EQ(why, "");
            EXPECT_EQ(throughIterators, answer(targets, {}))
                << (mappings == IteratorMappings::Proc ? "mappings through /proc" : "");
        }
    // The memfd the client mapped and closed is found through its mappings alone.
    ListOptions options;
    options.iterators = links();
    const std::string daemon = answer({daemon_->pid()}, options);
    const std::string client = "(" + std::to_string(socketClient_->pid()) + ")";
    EXPECT_NE(daemon.find("\nmemfd memfd:buffer _test_ \xef\xbf\xbd inode "), std::string::npos);
    EXPECT_NE(daemon.find(client, daemon.find("\nmemfd ")), std::string::npos) << daemon;
}

TEST_F(IteratorWalk, ReadsProcWhereTheLinksCannotAnswer) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    struct Case {
        const char* name;
        IteratorLinks links;
        std::optional<std::vector<pid_t>> only;
    };
    const Case cases[] = {
        {"descriptors that are no links", {pipeFds[0], pipeFds[1]}, std::nullopt},
        {"the links swapped", {links().mappings, links().files}, std::nullopt},
        {"a walk of chosen processes", links(), std::vector<pid_t>{pipeClient_->pid()}},
    };
    for (const Case& c : cases) {
        ListOptions options;
        options.only = c.only;
        const std::string overProc = answer({daemon_->pid()}, options);
        options.iterators = c.links;
        std::string why;
        EXPECT_EQ(answer({daemon_->pid()}, options, &why), overProc) << c.name;
        EXPECT_NE(why, "") << c.name;
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// The program as the service runs it: the same lines with its links, and with descriptors it
// cannot use, or in a pid namespace of its own, the /proc walk's lines and the reason.
TEST_F(IteratorWalk, ProgramPrintsTheSameLinesAndSaysWhyWhenItWalksProc) {
    // Copies the shell passes on to the lister (the links themselves close on exec).
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::vector<int> passed;
    for (int fd : {links_->files.get(), links_->mappings.get(), pipeFds[0], pipeFds[1]})
        passed.push_back(::fcntl(fd, F_DUPFD, 50));
    auto pair = [&](std::size_t first) {
        return std::to_string(passed[first]) + "," + std::to_string(passed[first + 1]);
    };
    const std::string daemon = std::to_string(daemon_->pid());
    const std::string overProc = runPortLister(daemon);
    const std::string errors = (dir_ / "errors").string();
    auto run = [&](const std::string& prefix, const std::string& links) {
        const std::string command = prefix + "'" + SENTREL_PORTLISTER_PATH + "' -p " + daemon +
                                    " --iterators " + links + " 2>" + errors;
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
        return std::make_pair(out, sentrel::test::readFile(errors));
    };
    auto [out, said] = run("", pair(0));
    EXPECT_EQ(out, overProc);
    EXPECT_EQ(said, "");

    std::tie(out, said) = run("", pair(2));
    EXPECT_EQ(out, overProc);
    EXPECT_NE(said.find("no BPF link"), std::string::npos) << said;

    std::tie(out, said) = run("unshare --pid --fork ", pair(0));
    if (said.find("unshare:") == std::string::npos) {
        EXPECT_EQ(out, overProc);
        EXPECT_NE(said.find("pid namespace"), std::string::npos) << said;
    }
    for (int fd : passed) ::close(fd);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// Descriptor tables longer than one directory read: every descriptor of both sides is seen,
// however the reads of /proc/<pid>/fd fall, also while signals keep coming (the kernel then
// cuts reads short, so only an empty one may end a listing).
void ignoreSignal(int) {}

TEST(PortLister, SeesEveryDescriptorOfALongTable) {
    constexpr int kPipes = 1200;  // about 30 KiB of directory entries each side
    std::vector<int> readEnds, writeEnds;
    for (int i = 0; i < kPipes; ++i) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0) << i;
        readEnds.push_back(fds[0]);
        writeEnds.push_back(fds[1]);
    }
    HolderProcess daemon(readEnds);
    HolderProcess client(writeEnds);
    for (int fd : readEnds) ::close(fd);
    for (int fd : writeEnds) ::close(fd);
    const auto pipesSeen = [&] {
        const auto lines = listSharedObjects(daemon.pid(), {});
        std::set<std::string> pipes;
        if (lines)
            for (const auto& entry : *lines)
                if (entry.peer == client.pid() && entry.object.kind == ObjectKind::Pipe)
                    pipes.insert(entry.label);
        return pipes.size();
    };
    EXPECT_EQ(pipesSeen(), static_cast<std::size_t>(kPipes));

    struct sigaction action {};
    action.sa_handler = ignoreSignal;
    action.sa_flags = SA_RESTART;
    ASSERT_EQ(::sigaction(SIGURG, &action, nullptr), 0);
    const pid_t walker = static_cast<pid_t>(::syscall(SYS_gettid));
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done) ::syscall(SYS_tgkill, ::getpid(), walker, SIGURG);
    });
    EXPECT_EQ(pipesSeen(), static_cast<std::size_t>(kPipes)) << "with signals coming";
    done = true;
    signaller.join();
}

TEST(PortLister, RefusesBadArgumentsAndMissingProcesses) {
    for (const char* argument : {"abc", "0", "-5", "12x", "99999999999", "1 -p", "1 -q 2",
                                 "1 -p 2 -p 3 -p 4 -p 5 -p 6 -p 7 -p 8 -p 9", "1 --only",
                                 "1 --only 2,x", "1 --only 2,,3", "1 --holds -p", "1 --iterators 3",
                                 "1 --iterators 3,3", "1 --iterators 3,x", "1 --make-iterators 3"})
        EXPECT_EQ(runPortLister(argument), "") << argument;
    EXPECT_FALSE(listSharedObjects(999999999, {}).has_value());
}

TEST(ProcFiles, PrintableTextKeepsItsLineAndIsWellFormed) {
    EXPECT_EQ(printable("zoom (1)\n\x1b"), "zoom _1___");
    EXPECT_EQ(printable("bad\xff"
                        "cam \xc3\xa4"),
              "bad\xef\xbf\xbd"
              "cam \xc3\xa4");
}

TEST(ProcFiles, TheMapsIoctlGivesSharedFileMappingsOnly) {
    int memfd = ::memfd_create("query", 0);
    ASSERT_GE(memfd, 0);
    ASSERT_EQ(::ftruncate(memfd, 8192), 0);
    void* shared = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, memfd, 0);
    void* copied = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, memfd, 4096);
    struct stat st {};
    ASSERT_EQ(::fstat(memfd, &st), 0);
    int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    std::vector<MappedFile> files;
    MapsQuery result = querySharedMappedFiles(maps, files, 1 << 20);
    ::close(maps);
    ::munmap(shared, 4096);
    ::munmap(copied, 4096);
    ::close(memfd);
    if (result == MapsQuery::Unsupported) GTEST_SKIP() << "this kernel has no PROCMAP_QUERY";
    ASSERT_EQ(result, MapsQuery::Done);
    EXPECT_EQ(std::count_if(files.begin(), files.end(),
                            [&](const MappedFile& f) {
                                return f.device == st.st_dev && f.inode == st.st_ino;
                            }),
              1);
}

TEST(ProcFiles, ParsesMapsLines) {
    auto entries = parseMaps(
        "7f00-7f10 rw-s 00000000 00:01 1025                       /memfd:buf (x) (deleted)\n"
        "7f10-7f20 rw-p 00000000 00:00 0 \n"
        "garbage line\n"
        "7f20-7f30 r--s 00001000 fd:1a 77 /dev/shm/a b\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, "/memfd:buf (x) (deleted)");
    EXPECT_EQ(entries[0].inode, 1025u);
    EXPECT_EQ(entries[0].range, "7f00-7f10");
    EXPECT_TRUE(entries[0].shared);
    EXPECT_EQ(entries[1].device, makedev(0xfd, 0x1a));
    EXPECT_EQ(entries[1].path, "/dev/shm/a b");
    EXPECT_TRUE(entries[1].shared);
    EXPECT_FALSE(parseMaps("7f00-7f10 r--p 00000000 00:01 9 /memfd:x\n").front().shared);
}

}  // namespace
