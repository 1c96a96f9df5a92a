// Signature checks on files and on running processes, with the tests' identities.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include "Platform/Processes.h"
#include "Platform/SignatureCheck.h"
#include "Platform/linux/MapsText.h"
#include "SentrelXPC/RequestGate.h"
#include "Shared/BuildSettings.h"
#include "tests/SentrelXPC/service/Harness.h"
#include "tests/support/ProcStatus.h"
#include "tests/support/TempDir.h"

namespace sentrel::test {
namespace {

namespace fs = std::filesystem;
using platform::security::Status;
using platform::security::validateFile;

// The signer requirement that the checks below share. The first test pins its exact wording, so a
// change in how it is built shows there first. Tests that need a different requirement write their
// own text in the call.
const std::string kRequirement = platform::security::requirementText(settings::kSignerName);
const fs::path kChecker = SENTREL_SIGNCHECK_EXE;

TEST(Requirement, BuildsAndParsesTheRequirementText) {
    EXPECT_EQ(kRequirement, std::string("anchor trusted and certificate leaf [subject.CN] = \"") +
                                settings::kSignerName + "\"");
    EXPECT_EQ(platform::security::parseRequirement(kRequirement), settings::kSignerName);
    // Parsing takes the whole text or nothing. These are empty input, another anchor, an empty
    // name, a further clause after the closing quote, and a name with doubled quotes. The last two
    // matter because a parser that stopped at the first closing quote would read both as plain
    // "a".
    for (const char* bad :
         {"", "anchor apple", "anchor trusted and certificate leaf [subject.CN] = \"\"",
          "anchor trusted and certificate leaf [subject.CN] = \"a\" or anchor apple",
          "anchor trusted and certificate leaf [subject.CN] = \"a\"\"b\""}) {
        EXPECT_EQ(platform::security::parseRequirement(bad), std::nullopt) << bad;
    }
}

class CodeSigningFiles : public ::testing::Test {
  protected:
    fs::path bundleCopy(const std::string& identity) {
        const std::string folder = identity.empty() ? "unsigned" : identity;
        return makeAppBundle(dir.path() / folder, "Signed", SENTREL_TEST_CLIENT_EXE, identity);
    }
    TempDir dir;
};

TEST_F(CodeSigningFiles, ChecksChainAndWholeCommonName) {
    // The cases separate two questions: does the chain lead to the trusted anchor, and is the
    // common name the required one. "other" and "paren" pass the first and fail the second, while
    // "stranger" already fails the first and so reports the chain, not the name.
    struct Case {
        const char* identity;
        Status expected;
    } cases[] = {
        {"expected", Status::Valid},          {"other", Status::WrongSigner},
        {"paren", Status::WrongSigner},  // differs only in the parenthesised identifier
        {"stranger", Status::UntrustedChain}, {"", Status::NoSignature},
    };
    for (const auto& c : cases) {
        auto exe = bundleCopy(c.identity);
        EXPECT_EQ(validateFile(exe, kRequirement, trustedAnchor()), c.expected) << c.identity;
    }
}

TEST_F(CodeSigningFiles, RefusesChangedBytesBadSignaturesAndUnbundledFiles) {
    auto exe = bundleCopy("expected");
    {
        // One appended byte changes the executable while its signature file stays as it was. The
        // inner scope closes the stream, so the byte has been written out before the check reads
        // the file.
        std::ofstream out(exe, std::ios::app | std::ios::binary);
        out << "x";
    }
    EXPECT_EQ(validateFile(exe, kRequirement, trustedAnchor()), Status::BadSignature);
    // Changed bytes read as such whoever signed them, an unknown authority included.
    auto strangers = bundleCopy("stranger");
    {
        std::ofstream out(strangers, std::ios::app | std::ios::binary);
        out << "x";
    }
    EXPECT_EQ(validateFile(strangers, kRequirement, trustedAnchor()), Status::BadSignature);

    auto other = bundleCopy("other");
    // The signature sits beside the executable's folder, not in it: for X/Y/name it is
    // X/_CodeSignature/name.p7s. An untouched "other" bundle gives WrongSigner, so BadSignature
    // here shows that a signature which cannot be parsed is reported as such before any name is
    // compared.
    writeFile(
        other.parent_path().parent_path() / "_CodeSignature" / (other.filename().string() + ".p7s"),
        "not a signature");
    EXPECT_EQ(validateFile(other, kRequirement, trustedAnchor()), Status::BadSignature);

    // The same program outside a bundle has no _CodeSignature folder to look in, which counts as
    // unsigned and not as an error of the check.
    fs::copy_file(SENTREL_TEST_CLIENT_EXE, dir / "loose");
    EXPECT_EQ(validateFile(dir / "loose", kRequirement, trustedAnchor()), Status::NoSignature);
}

TEST_F(CodeSigningFiles, RefusesAnAnchorOthersCanWrite) {
    auto exe = bundleCopy("expected");
    // The copy holds the same certificate as the real anchor, so its mode is the only reason for
    // refusal. The executable is properly signed too, which shows that a good signature does not
    // make up for an anchor anyone could replace.
    fs::copy_file(trustedAnchor(), dir / "anchor.pem");
    ::chmod((dir / "anchor.pem").c_str(), 0666);
    EXPECT_EQ(validateFile(exe, kRequirement, dir / "anchor.pem"), Status::AnchorUnavailable);
    EXPECT_EQ(validateFile(exe, kRequirement, dir / "missing.pem"), Status::AnchorUnavailable);
    EXPECT_EQ(validateFile(exe, "anchor apple", trustedAnchor()), Status::BadRequirement);
}

// A signed copy of sleep, started with the given environment.
class CodeSigningProcesses : public ::testing::Test {
  protected:
    // A skip here leaves the test body unrun, but TearDown still runs, with pid at -1 and sleeper
    // empty. The folder is opened to other users because parts of the check run without root's
    // rights.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: mappings must be root-owned";
        ::chmod(dir.path().c_str(), 0755);
        sleeper = makeAppBundle(dir.path(), "Sleeper", "/bin/sleep", "expected");
    }
    void TearDown() override {
        // The guard is essential: kill with -1 signals every process the caller may signal, which
        // for root is nearly the whole system. The wait after the kill reaps the child, so no
        // zombie is left behind.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Starting again overwrites pid without ending the earlier child, so a test that starts
    // several must kill and reap each one first. Until exec has happened the child still runs this
    // test's own image, and a check made then would judge the wrong executable. The wait is at
    // most 200 times 10 ms, about two seconds; running out of time is not reported here but shows
    // in the test's own check.
    void start(const std::vector<std::string>& env) {
        pid = startAs(0, 0, {sleeper.string(), "30"}, env);
        // Wait until the child has exec'ed the sleeper.
        for (int i = 0; i < 200 && platform::proc::executablePath(pid) != sleeper.string(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    TempDir dir;
    fs::path sleeper;
    pid_t pid = -1;
};

TEST_F(CodeSigningProcesses, AcceptsTheSignedImageAndRefusesPreloadedOrGoneOnes) {
    start({});
    EXPECT_EQ(
        platform::security::validateProcess(tokenFor(pid), kRequirement, trustedAnchor(), kChecker),
        Status::Valid);
    // The token has to be taken while the process lives, since it is what identifies the process
    // once it is gone. Killing alone would leave a zombie that still has a /proc entry; the wait
    // removes that as well.
    platform::AuditToken token = tokenFor(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The number is free for reuse once the child is reaped, so it is forgotten here to keep
    // TearDown from signalling an unrelated process.
    pid = -1;
    EXPECT_EQ(platform::security::validateProcess(token, kRequirement, trustedAnchor(), kChecker),
              Status::ProcessGone);

    // Each case breaks one rule only: the first library belongs to root but has mode 0666, the
    // second has the harmless mode 0644 but belongs to user 65534. A check of just the owner or
    // just the mode would let one of them through.
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
    } cases[] = {{"writable by others", 0, 0666}, {"owned by a user", 65534, 0644}};
    for (const auto& c : cases) {
        const fs::path lib = dir / (std::string("lib-") + std::to_string(c.owner) + ".so");
        fs::copy_file(SENTREL_TEST_PRELOAD_LIB, lib, fs::copy_options::overwrite_existing);
        ::chown(lib.c_str(), c.owner, 0);
        ::chmod(lib.c_str(), c.mode);
        // The dynamic loader maps the library into the signed program at start. The executable on
        // disk and its signature are untouched, so only a look at the running process's mappings
        // can tell this child from the accepted one.
        start({"LD_PRELOAD=" + lib.string()});
        EXPECT_EQ(platform::security::validateProcess(tokenFor(pid), kRequirement, trustedAnchor(),
                                                      kChecker),
                  Status::UnsafeMapping)
            << c.name;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

TEST_F(CodeSigningProcesses, ACheckerThatCannotRunOrDoesNotEndRefusesThePeer) {
    start({});
    const fs::path hanging = dir / "hanging-checker";
    // With exec the shell becomes the sleep, so the checker stays a single process and ending it
    // leaves no grandchild behind. It would sleep for 30 seconds, far beyond both the 300 ms limit
    // given to the check and the 10 seconds the test allows, so waiting for it to finish would
    // fail the test.
    writeFile(hanging, "#!/bin/sh\nexec sleep 30\n");
    ::chmod(hanging.c_str(), 0755);
    struct Case {
        const char* name;
        // An empty path means that no checker is set. All three cases must refuse the peer even
        // though its image is properly signed: a check that could not be completed is not a pass.
        fs::path checker;
    } cases[] = {{"none", {}}, {"missing", dir / "missing-checker"}, {"hanging", hanging}};
    for (const auto& c : cases) {
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(platform::security::validateProcess(tokenFor(pid), kRequirement, trustedAnchor(),
                                                      c.checker, std::chrono::milliseconds(300)),
                  Status::CheckFailed)
            << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10)) << c.name;
    }
}

TEST_F(CodeSigningProcesses, TheCheckerReadsTheSignatureAsNobodyWithNoWayBack) {
    // A signature that arrives slowly holds the checker where it can be looked at.
    int slow[2];
    // The read end is handed over as the signature, and the checker waits on it for as long as a
    // write end is open. Close-on-exec keeps the checker from inheriting the write end; with a
    // copy of its own it would not see the end of the input when the test closes slow[1].
    ASSERT_EQ(::pipe2(slow, O_CLOEXEC), 0);
    platform::UniqueFd exe(::open(sleeper.c_str(), O_RDONLY | O_CLOEXEC));
    platform::UniqueFd anchor = platform::security::openAnchorFile(trustedAnchor());
    ASSERT_TRUE(exe && anchor);
    // The call returns only when the checker has ended, so it runs in another thread while this
    // one inspects the checker. The lambda uses exe and anchor by reference. As the future is
    // declared after them it is destroyed first, and its destructor waits for the thread, so the
    // descriptors stay open for as long as they are in use.
    auto result = std::async(std::launch::async, [&] {
        return platform::security::checkSignatureWithHelper(kChecker, kRequirement, exe.get(),
                                                            slow[0], anchor.get());
    });
    // This test's checker: other tests running beside it start checkers of their own.
    const auto ours = [] {
        // PPid names the parent process and not the thread that forked, so getpid() matches
        // although the checker is started from the async thread.
        const std::string parent = "PPid:\t" + std::to_string(::getpid());
        std::vector<pid_t> children;
        for (const pid_t pid : processesRunning(kChecker))
            if (procStatusLine(pid, "PPid:") == parent) children.push_back(pid);
        return children;
    };
    std::vector<pid_t> checkers;
    // The checker appears some time after the async call begins, so it is polled for, at most 500
    // times 10 ms, about five seconds.
    for (int i = 0; i < 500 && checkers.empty(); ++i) {
        checkers = ours();
        if (checkers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(checkers.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past its set-up
    // The four numbers are the real, effective, saved and file system ids. All must have changed:
    // a saved id of 0 would be enough for the process to become root again.
    EXPECT_EQ(procStatusLine(checkers[0], "Uid:"), "Uid:\t65534\t65534\t65534\t65534");
    EXPECT_EQ(procStatusLine(checkers[0], "Gid:"), "Gid:\t65534\t65534\t65534\t65534");
    const std::string groups = procStatusLine(checkers[0], "Groups:");
    // Supplementary groups are listed as numbers, so a line without a digit means there are none.
    // Groups left over from root would still open files that user 65534 could not read.
    EXPECT_EQ(groups.find_first_of("0123456789"), std::string::npos) << groups;
    // With this flag set, running a set-uid program or one with file capabilities gives no new
    // rights, which closes the other way back to root.
    EXPECT_EQ(procStatusLine(checkers[0], "NoNewPrivs:"), "NoNewPrivs:\t1");
    ::close(slow[1]);
    // Closing the write end gives the checker the end of its input after zero bytes. An empty
    // signature is a bad one, not a missing one, because a signature file was handed over.
    EXPECT_EQ(result.get(), Status::BadSignature);
    ::close(slow[0]);
}

TEST_F(CodeSigningProcesses, ASignatureThatIsNoFileIsRefusedWithoutWaiting) {
    start({});
    // The signature file is named after the executable, here sleep. It is replaced only after the
    // process has started, and each step below removes what the one before put in its place.
    const fs::path signature = sleeper.parent_path().parent_path() / "_CodeSignature" / "sleep.p7s";
    fs::remove(signature);
    // Opening a fifo for reading normally blocks until a writer comes, and none ever does here.
    // The check must therefore find out what kind of file it has without waiting on it. The
    // directory that follows is the other case of something that exists but cannot be read as a
    // signature.
    ASSERT_EQ(::mkfifo(signature.c_str(), 0644), 0);
    EXPECT_EQ(
        platform::security::validateProcess(tokenFor(pid), kRequirement, trustedAnchor(), kChecker),
        Status::BadSignature);
    fs::remove(signature);
    fs::create_directory(signature);
    EXPECT_EQ(
        platform::security::validateProcess(tokenFor(pid), kRequirement, trustedAnchor(), kChecker),
        Status::BadSignature);
    fs::remove(signature);
    EXPECT_EQ(
        platform::security::validateProcess(tokenFor(pid), kRequirement, trustedAnchor(), kChecker),
        Status::NoSignature);
}

TEST_F(CodeSigningProcesses, ARepeatCheckOfTheSameFilesSkipsTheHelperUntilTheyChange) {
    start({});
    platform::security::SignatureCache cache;
    platform::security::FileIdentity identity;
    // The cache and every argument but the checker stay the same between calls. With a checker
    // that cannot run, Valid can only have come from the cache, and CheckFailed means the helper
    // was needed.
    const auto check = [&](const fs::path& checker) {
        return platform::security::validateProcess(tokenFor(pid), kRequirement, trustedAnchor(),
                                                   checker, std::chrono::milliseconds(3000), &cache,
                                                   &identity);
    };
    EXPECT_EQ(check(kChecker), Status::Valid);
    struct stat st {};
    ASSERT_EQ(::stat(sleeper.c_str(), &st), 0);
    // The check also reports which file it examined. Comparing the inode with that of the sleeper
    // shows that it is the process's executable and not the checker or the anchor.
    EXPECT_EQ(identity.inode, st.st_ino);
    // A checker that cannot run shows whether the helper was asked.
    EXPECT_EQ(check(dir / "missing-checker"), Status::Valid);
    // Any change of the executable's facts (here only its change time) checks again.
    ::chmod(sleeper.c_str(), 0700);
    ::chmod(sleeper.c_str(), 0755);
    EXPECT_EQ(check(dir / "missing-checker"), Status::CheckFailed);
    // The failed attempt just before was not kept as an answer: with a working checker the same
    // files pass again.
    EXPECT_EQ(check(kChecker), Status::Valid);
    // Another requirement is another entry.
    EXPECT_EQ(
        platform::security::validateProcess(
            tokenFor(pid), platform::security::requirementText("Someone Else"), trustedAnchor(),
            dir / "missing-checker", std::chrono::milliseconds(3000), &cache, nullptr),
        Status::CheckFailed);
}

// The rules for what may run in a peer, on children of this program (root's own files) that
// map something and wait.
// The identity of the executable a process runs, as the vetting records it.
platform::security::FileIdentity imageOf(pid_t pid) {
    struct stat st {};
    // Following /proc/<pid>/exe leads to the file the process really runs, even if its path has
    // since been given to another file.
    EXPECT_EQ(::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st), 0);
    // Times are put into one number of nanoseconds, so 2 seconds and 5 nanoseconds become
    // 2000000005. The change time is included because it moves on changes of mode or owner, which
    // leave the size and the modification time alone.
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// Children here are forked without exec, so each runs this test program's own image and starts
// with its mappings. All are listed in `children` for TearDown to kill and reap; a test that ends
// one itself must take it off the list, or a reused number could be signalled.
class RunningPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: mappings must be root-owned";
        ::chmod(dir.path().c_str(), 0755);
    }
    void TearDown() override {
        for (pid_t child : children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    // A child that runs `setup` and then waits, once it has run it.
    pid_t child(const std::function<bool()>& setup) {
        // The pipe is how the parent learns that setup is done. The parent closes its own write
        // end before reading, so a child that dies during setup ends the read with 0 bytes and
        // fails the expectation instead of hanging the test.
        int ready[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            const char ok = setup() ? 'y' : 'n';
            [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
            // The child must not leave this branch, or it would go on running the tests as a
            // second copy of the program. The loop is needed because pause returns after each
            // handled signal.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = 0;
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, 'y');
        ::close(ready[0]);
        children.push_back(pid);
        return pid;
    }
    // A root-owned copy of the test library, with this owner and mode.
    fs::path library(const std::string& name, uid_t owner = 0, mode_t mode = 0644) {
        const fs::path lib = dir / name;
        fs::copy_file(SENTREL_TEST_PRELOAD_LIB, lib, fs::copy_options::overwrite_existing);
        ::chown(lib.c_str(), owner, 0);
        ::chmod(lib.c_str(), mode);
        return lib;
    }
    // Failure comes back as null instead of MAP_FAILED, so callers can test the result directly.
    // The mapping outlives the descriptor, which is closed at once. Read access to the file is
    // enough even for PROT_WRITE as long as the mapping is private, since writes then go to a
    // copy.
    static void* mapFile(const fs::path& path, int prot, int flags) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        void* at = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 4096, prot, flags, fd, 0);
        if (fd >= 0) ::close(fd);
        return at == MAP_FAILED ? nullptr : at;
    }
    TempDir dir;
    std::vector<pid_t> children;
};

TEST_F(RunningPeer, OnlyUnchangedRootOwnedFilesOnDiskMayHoldCode) {
    const fs::path userLib = library("user.so", 65534);
    const fs::path deletedLib = library("deleted.so");
    const fs::path rootLib = library("root.so");
    struct Case {
        const char* name;
        std::function<bool()> setup;
        Status expected;
    } cases[] = {
        {"nothing added", [] { return true; }, Status::Valid},
        {"a root-owned file mapped for code",
         [&] { return mapFile(rootLib, PROT_READ | PROT_EXEC, MAP_PRIVATE) != nullptr; },
         Status::Valid},
        {"anonymous code",
         [] {
             return ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                           0) != MAP_FAILED;
         },
         Status::UnsafeMapping},
        {"a memory file",
         [] {
             const int fd = ::memfd_create("code", 0);
             return fd >= 0 && ::ftruncate(fd, 4096) == 0 &&
                    ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) != MAP_FAILED;
         },
         Status::UnsafeMapping},
        {"a deleted file",
         [&] {
             return mapFile(deletedLib, PROT_READ | PROT_EXEC, MAP_PRIVATE) != nullptr &&
                    ::unlink(deletedLib.c_str()) == 0;
         },
         Status::UnsafeMapping},
        {"a user's file",
         [&] { return mapFile(userLib, PROT_READ | PROT_EXEC, MAP_PRIVATE) != nullptr; },
         Status::UnsafeMapping},
        {"more executable mappings than are looked at",
         [&] {
             // Every mapping starts at offset 0 of the file. The kernel joins neighbouring
             // mappings only where their offsets follow on, so these stay 4100 separate entries.
             // Each is harmless alone; the count is what gets the peer refused, as the rest would
             // go unexamined.
             for (int i = 0; i < 4100; ++i) {
                 if (!mapFile(rootLib, PROT_READ | PROT_EXEC, MAP_PRIVATE)) return false;
             }
             return true;
         },
         Status::UnsafeMapping},
        {"a root-owned file mapped low, where maps pads the address with zeros",
         [&] {
             const int fd = ::open(rootLib.c_str(), O_RDONLY | O_CLOEXEC);
             // This address has seven hex digits, and maps writes at least eight, giving 01000000.
             // A lookup that built its map_files name from the unpadded number or copied the
             // padded text wrongly would miss the file, though it is a sound one.
             void* want = reinterpret_cast<void*>(std::uintptr_t{0x1000000});
             void* at = fd < 0 ? MAP_FAILED
                               : ::mmap(want, 4096, PROT_READ | PROT_EXEC,
                                        MAP_PRIVATE | MAP_FIXED_NOREPLACE, fd, 0);
             if (fd >= 0) ::close(fd);
             return at == want;
         },
         Status::Valid},
        {"a root-owned file's code changed in memory",
         [&] {
             auto* at = static_cast<char*>(mapFile(rootLib, PROT_READ | PROT_WRITE, MAP_PRIVATE));
             if (!at) return false;
             // Writing to a private mapping gives the process its own copy of that page. After
             // mprotect the maps entry again shows a root-owned file mapped for reading and
             // execution, so only the state of the page itself gives the change away.
             at[0] ^= 1;
             return ::mprotect(at, 4096, PROT_READ | PROT_EXEC) == 0;
         },
         Status::UnsafeMapping},
    };
    for (const auto& c : cases) {
        const pid_t pid = child(c.setup);
        // Through the kernel's per-mapping queries, and through the maps text as older
        // kernels have it.
        EXPECT_EQ(platform::security::checkRunningPeer(tokenFor(pid)), c.expected) << c.name;
        // These switches act on the whole test process, so each is set back straight after its
        // check. The checks use EXPECT, which carries on after a failure, so the resetting lines
        // are still reached.
        platform::security::detail::setMappingQueriesAllowed(false);
        EXPECT_EQ(platform::security::checkRunningPeer(tokenFor(pid)), c.expected)
            << c.name << " (maps text)";
        platform::security::detail::setMappingQueriesAllowed(true);
        // And the pages through pagemap's entries, as kernels without the page scan have them.
        platform::security::detail::setPageScansAllowed(false);
        EXPECT_EQ(platform::security::checkRunningPeer(tokenFor(pid)), c.expected)
            << c.name << " (pagemap entries)";
        platform::security::detail::setPageScansAllowed(true);
    }
}

// A connection's checks keep the peer's folder and status open from one request to the next,
// and read the pages of the mappings its vetting found while the maps text is read: a tracer,
// code or another image that comes between two checks is still seen.
TEST_F(RunningPeer, AConnectionsRepeatedChecksSeeWhatChangesBetweenThem) {
    const fs::path userLib = library("user.so", 65534);
    const fs::path rootLib = library("root.so");
    using platform::security::KnownMappings;
    using platform::security::RunningPeerChecks;
    // A child with the root's file mapped for code that, told to, maps the user's file ('m'),
    // changes a byte of that code ('c') or runs another program ('x').
    struct Peer {
        pid_t pid;
        int command, answer;
        platform::AuditToken token;
        platform::security::FileIdentity image;
        KnownMappings known;  // as its vetting would find them
        // The answer is 'y' if the child did as told and 'n' if it tried and failed. The call
        // blocks until then, so the next check sees the finished change.
        char tell(char c) const {
            char ok = 0;
            EXPECT_EQ(::write(command, &c, 1), 1);
            // The answer, or for an exec the end of the pipe, which closes with it.
            return ::read(answer, &ok, 1) == 1 ? ok : 'x';
        }
    };
    // The parent's ends stay open to the end of the test. A child whose command pipe closed would
    // read the end of input and exit, and its checks would then find no process.
    std::vector<int> pipes;
    auto start = [&] {
        int command[2], answer[2];
        EXPECT_EQ(::pipe2(command, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(answer, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto* code = static_cast<char*>(mapFile(rootLib, PROT_READ | PROT_EXEC, MAP_PRIVATE));
            [[maybe_unused]] auto n = ::write(answer[1], code ? "y" : "n", 1);
            for (char c; ::read(command[0], &c, 1) == 1;) {
                bool ok = false;
                if (c == 'x') ::execl("/bin/sleep", "sleep", "100", nullptr);
                if (c == 'm') ok = mapFile(userLib, PROT_READ | PROT_EXEC, MAP_PRIVATE);
                if (c == 'c') {
                    // Code cannot be written while mapped for execution only, so the page is made
                    // writable, changed and put back. The mapping ends with the same range, file
                    // and rights as the vetting recorded; what remains is a private copy of the
                    // page.
                    ok = ::mprotect(code, 4096, PROT_READ | PROT_WRITE) == 0;
                    code[0] ^= 1;
                    ok = ok && ::mprotect(code, 4096, PROT_READ | PROT_EXEC) == 0;
                }
                n = ::write(answer[1], ok ? "y" : "n", 1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
        ::close(command[0]);
        ::close(answer[1]);
        // The parent has just closed its copy of the child's answer end. That leaves the child
        // with the only one, so its exec, which closes it, is seen by tell() as the end of the
        // pipe.
        pipes.insert(pipes.end(), {command[1], answer[0]});
        Peer peer{pid, command[1], answer[0], tokenFor(pid), {}, {}};
        char ok = 0;
        EXPECT_EQ(::read(answer[0], &ok, 1), 1);
        EXPECT_EQ(ok, 'y');
        const std::string proc = "/proc/" + std::to_string(pid);
        peer.image = imageOf(pid);
        // The maps are read only after the child has answered, so its mapping of the root's file
        // is among those recorded. Anonymous mappings and names in brackets, such as [vdso], are
        // left out because their path does not start with a slash.
        std::ifstream maps(proc + "/maps");
        for (std::string line; std::getline(maps, line);) {
            platform::proc::MapsLine m;
            if (platform::proc::parseMapsLine(line, m) && m.executable && m.path.starts_with('/'))
                peer.known.insert({m.start, m.end, m.offset, m.inode, m.deviceMajor, m.deviceMinor,
                                   std::string(m.path)});
        }
        return peer;
    };
    // Per-mapping queries or the maps text; pages through the kernel's scan or pagemap's
    // entries.
    for (const auto& [queries, scans] : {std::pair{true, true}, std::pair{false, true},
                                         std::pair{true, false}, std::pair{false, false}}) {
        platform::security::detail::setMappingQueriesAllowed(queries);
        platform::security::detail::setPageScansAllowed(scans);
        const std::string how = std::string(queries ? "per-mapping queries" : "maps text") +
                                (scans ? ", page scan" : ", pagemap entries");

        const Peer traced = start();
        RunningPeerChecks tracedChecks(traced.token, traced.image, traced.known);
        EXPECT_EQ(tracedChecks.check(), Status::Valid) << how;
        // PTRACE_SEIZE attaches without stopping the child. Detaching does need a stopped child,
        // hence the interrupt and the wait below. The Valid after that shows that the kept status
        // is read anew each time and that an earlier Traced does not stick.
        ASSERT_EQ(::ptrace(PTRACE_SEIZE, traced.pid, nullptr, nullptr), 0);
        EXPECT_EQ(tracedChecks.check(), Status::Traced) << how;
        ::ptrace(PTRACE_INTERRUPT, traced.pid, nullptr, nullptr);
        ::waitpid(traced.pid, nullptr, 0);
        ::ptrace(PTRACE_DETACH, traced.pid, nullptr, nullptr);
        EXPECT_EQ(tracedChecks.check(), Status::Valid) << how;

        const Peer loaded = start();
        RunningPeerChecks loadedChecks(loaded.token, loaded.image, loaded.known);
        EXPECT_EQ(loadedChecks.check(), Status::Valid) << how;
        // The user's file is mapped after the known mappings were recorded, so looking only at the
        // pages of those would miss it. The same checks object is used before and after, as it
        // would be on a lasting connection.
        EXPECT_EQ(loaded.tell('m'), 'y');
        EXPECT_EQ(loadedChecks.check(), Status::UnsafeMapping) << how;

        const Peer changed = start();
        RunningPeerChecks changedChecks(changed.token, changed.image, changed.known);
        EXPECT_EQ(changedChecks.check(), Status::Valid) << how;
        EXPECT_EQ(changed.tell('c'), 'y');
        EXPECT_EQ(changedChecks.check(), Status::UnsafeMapping) << how;

        const Peer execed = start();
        RunningPeerChecks execedChecks(execed.token, execed.image, execed.known);
        EXPECT_EQ(execedChecks.check(), Status::Valid) << how;
        EXPECT_EQ(execed.tell('x'), 'x');
        // Until the loader has mapped the new program's libraries.
        for (int i = 0; i < 500; ++i) {
            // Right after exec the new program has only itself and the loader mapped. Waiting for
            // libc, at most about five seconds, lets the last check look at a settled process.
            std::ifstream maps("/proc/" + std::to_string(execed.pid) + "/maps");
            const std::string text{std::istreambuf_iterator<char>(maps), {}};
            if (text.find("/libc.so") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(execedChecks.check(), Status::ImageChanged) << how;
    }
    platform::security::detail::setMappingQueriesAllowed(true);
    platform::security::detail::setPageScansAllowed(true);
    for (int fd : pipes) ::close(fd);
}

// The path a child maps for code when told to with SIGUSR1 (open and mmap are safe there).
char gLibraryToMap[4096];
void mapLibraryOnSignal(int) {
    const int fd = ::open(gLibraryToMap, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
}

// Every request is held to the full checks but the heartbeat, whose code is looked at once a
// minute: a tracer stops it at once, a user's code at the next full check, and any other
// request on the connection sees that code at once.
TEST_F(RunningPeer, TheHeartbeatsCodeIsLookedAtOnceAMinuteAndEveryOtherRequestsEachTime) {
    const fs::path userLib = library("user.so", 65534);
    std::snprintf(gLibraryToMap, sizeof gLibraryToMap, "%s", userLib.c_str());
    // The gate takes its time from this variable, which it reads by reference at each request. The
    // test moves it by hand, so a minute passes without waiting.
    auto now = std::chrono::steady_clock::now();
    const auto gateFor = [&](pid_t pid) {
        return std::make_unique<sentrel::RequestGate>(
            std::make_shared<platform::security::RunningPeerChecks>(
                tokenFor(pid), imageOf(pid), platform::security::KnownMappings{}),
            [&] { return now; });
    };
    const auto waitForMapping = [](pid_t pid, const std::string& name) {
        for (int i = 0; i < 500; ++i) {
            std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
            const std::string text{std::istreambuf_iterator<char>(maps), {}};
            if (text.find(name) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    const auto arm = [] {
        // The handler is installed in the child, after the fork, and leaves the parent's own
        // handling of SIGUSR1 as it was. The signal is sent only once the child has reported that
        // this is done, as its default action would end the child.
        struct sigaction action {};
        action.sa_handler = mapLibraryOnSignal;
        return ::sigaction(SIGUSR1, &action, nullptr) == 0;
    };

    const pid_t loads = child(arm);
    auto gate = gateFor(loads);
    EXPECT_TRUE(gate->admit("heartBeat:"));
    ASSERT_EQ(::kill(loads, SIGUSR1), 0);
    ASSERT_TRUE(waitForMapping(loads, "user.so"));
    // The minute counts from the first heartbeat, at 0 seconds. The user's file is mapped now, yet
    // heartbeats at 0 and 59 seconds pass without a look at the code; the other request at 59 is
    // refused, and at 59 + 1 = 60 the heartbeat is too.
    EXPECT_TRUE(gate->admit("heartBeat:"));
    now += std::chrono::seconds(59);
    EXPECT_TRUE(gate->admit("heartBeat:"));
    EXPECT_FALSE(gate->admit("killProcess:reply:"));
    now += std::chrono::seconds(1);
    EXPECT_FALSE(gate->admit("heartBeat:"));

    const pid_t traced = child([] { return true; });
    auto tracedGate = gateFor(traced);
    EXPECT_TRUE(tracedGate->admit("heartBeat:"));
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, traced, nullptr, nullptr), 0);
    // The clock has not moved since the heartbeat before, so this refusal cannot come from the
    // once-a-minute look.
    EXPECT_FALSE(tracedGate->admit("heartBeat:"));
    ::ptrace(PTRACE_INTERRUPT, traced, nullptr, nullptr);
    ::waitpid(traced, nullptr, 0);
    ::ptrace(PTRACE_DETACH, traced, nullptr, nullptr);
}

// What the service keeps of the files earlier vettings found sound: a repeat connection's
// mapping of one is not looked up through map_files again, but the file's owner and mode
// are still read, so one root has since opened to others is refused.
// Files are kept only where inode numbers are the files' own (ext4 or xfs here).
bool keepsFilesOn(const fs::path& dir) {
    struct statfs fs {};
    return ::statfs(dir.c_str(), &fs) == 0 &&
           (fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC);
}

TEST_F(RunningPeer, FilesFoundSoundAreTrustedAgainOnlyWhileTheyStaySound) {
    if (!keepsFilesOn(dir.path())) GTEST_SKIP() << "the test folder's file system keeps no files";
    const fs::path lib = library("kept.so");
    const pid_t pid = child([&] { return mapFile(lib, PROT_READ | PROT_EXEC, MAP_PRIVATE); });
    // Run in a thread without the capabilities map_files needs: its lookups then fail.
    const auto withoutMapFiles = [](const std::function<Status()>& check) {
        Status result = Status::CheckFailed;
        // The raw capset call changes the calling thread alone, so the rights vanish with this
        // thread and the rest of the test keeps them. Should an ASSERT fail, it leaves only this
        // lambda, and the result stays CheckFailed.
        std::thread([&] {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2]{};
            ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
            // Capabilities are spread over two words of 32 bits. CAP_SYS_ADMIN is 21, so bit 21 of
            // the first word; CAP_CHECKPOINT_RESTORE is 40, so 40 / 32 = 1 and 40 % 32 = 8, bit 8
            // of the second. Either one opens map_files, so both must go.
            for (int cap : {CAP_SYS_ADMIN, CAP_CHECKPOINT_RESTORE})
                data[cap / 32].effective &= ~(1u << (cap % 32));
            ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
            result = check();
        }).join();
        return result;
    };
    for (const bool queries : {true, false}) {
        platform::security::detail::setMappingQueriesAllowed(queries);
        const char* how = queries ? "per-mapping queries" : "maps text";
        ::chmod(lib.c_str(), 0644);
        platform::security::MappedFileCache files;
        const auto check = [&] {
            return platform::security::checkRunningPeer(tokenFor(pid), nullptr, nullptr, &files);
        };
        // This is the control for what follows: with no cache and no map_files the check cannot
        // pass, so the later Valid under the same limits must come from the files kept.
        EXPECT_NE(
            withoutMapFiles([&] { return platform::security::checkRunningPeer(tokenFor(pid)); }),
            Status::Valid)
            << how;
        EXPECT_EQ(check(), Status::Valid) << how;
        const std::size_t kept = files.size();
        EXPECT_GT(kept, 1u) << how;
        EXPECT_EQ(withoutMapFiles(check), Status::Valid) << how;

        // The same inode is now writable by its group. The check must refuse the peer and also
        // drop that one entry, hence kept - 1; once the mode is back, a full check takes the file
        // in again.
        ASSERT_EQ(::chmod(lib.c_str(), 0664), 0);
        EXPECT_EQ(check(), Status::UnsafeMapping) << how;
        EXPECT_EQ(files.size(), kept - 1) << how;
        ASSERT_EQ(::chmod(lib.c_str(), 0644), 0);
        EXPECT_EQ(check(), Status::Valid) << how;
        EXPECT_EQ(files.size(), kept) << how;
    }
    platform::security::detail::setMappingQueriesAllowed(true);
}

// The cache holds at most its capacity of descriptors, dropping the least recently seen, and
// only files that are what their key names and sound.
TEST_F(RunningPeer, TheFilesKeptAreBoundedAndOnlySoundOnes) {
    if (!keepsFilesOn(dir.path())) GTEST_SKIP() << "the test folder's file system keeps no files";
    using platform::security::MappedFileCache;
    const auto countFds = [] {
        // Listing the folder opens a descriptor that is counted too. It adds one to every count,
        // so differences between counts are still exact.
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    struct File {
        MappedFileCache::Key key;
        platform::UniqueFd fd;
    };
    const auto hold = [](const fs::path& path) {
        File f;
        // O_PATH gives a descriptor that refers to the file without opening its contents, and
        // fstat works on it. The key is then made of the device's two numbers and the inode, the
        // same facts a line of maps gives.
        f.fd.reset(::open(path.c_str(), O_PATH | O_CLOEXEC));
        struct stat st {};
        EXPECT_EQ(::fstat(f.fd.get(), &st), 0);
        f.key = {major(st.st_dev), minor(st.st_dev), st.st_ino};
        return f;
    };
    const auto before = countFds();
    struct statfs shm {};
    {
        MappedFileCache files(2);
        File a = hold(library("a.so")), b = hold(library("b.so")), c = hold(library("c.so"));
        File user = hold(library("user.so", 65534)), shared = hold(library("g.so", 0, 0664));
        const auto keyA = a.key, keyB = b.key, keyC = c.key;
        files.insert(user.key, std::move(user.fd));
        files.insert(shared.key, std::move(shared.fd));
        // A duplicate is used so that `a` keeps its own descriptor for the real insert further
        // down. The file is sound; only the mismatch with the key should keep it out.
        files.insert(keyB, platform::UniqueFd(::dup(a.fd.get())));  // not the file its key names
        // A file system that numbers inodes from a counter (tmpfs), where a number may recur.
        if (::statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC) {
            const fs::path onTmpfs = "/dev/shm/sentrel-test-kept.so";
            fs::copy_file(SENTREL_TEST_PRELOAD_LIB, onTmpfs, fs::copy_options::overwrite_existing);
            ::chmod(onTmpfs.c_str(), 0644);
            File t = hold(onTmpfs);
            files.insert(t.key, std::move(t.fd));
            fs::remove(onTmpfs);
        }
        // All the inserts so far were refused, each for its own reason: the owner, the group's
        // write access, the wrong key and, where /dev/shm is tmpfs, the file system.
        EXPECT_EQ(files.size(), 0u);
        files.insert(keyA, std::move(a.fd));
        files.insert(keyB, std::move(b.fd));
        EXPECT_TRUE(files.holdsSound(keyA));  // now the more recently seen
        // The capacity is 2 and A and B are in. A went in first, but the lookup above made it the
        // more recent, so C pushes out B.
        files.insert(keyC, std::move(c.fd));
        EXPECT_EQ(files.size(), 2u);
        EXPECT_TRUE(files.holdsSound(keyA));
        EXPECT_FALSE(files.holdsSound(keyB));
        EXPECT_TRUE(files.holdsSound(keyC));
        // Seven or so descriptors were handed over and two remain, so those refused or pushed out
        // were closed and not leaked. The last count, after the cache is gone, shows that it
        // closes the rest.
        EXPECT_EQ(countFds(), before + 2);
    }
    EXPECT_EQ(countFds(), before);
}

TEST_F(RunningPeer, ATracerAnotherImageOrAnEndedProcessFailsTheCheck) {
    const pid_t pid = child([] { return true; });
    const auto token = tokenFor(pid);
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st), 0);
    platform::security::FileIdentity image{st.st_dev, st.st_ino, st.st_size,
                                           st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                                           st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
    EXPECT_EQ(platform::security::checkRunningPeer(token, &image), Status::Valid);
    platform::security::FileIdentity other = image;
    // One differing field is enough: the device, size and times still match, and the process
    // counts as running another image.
    other.inode += 1;
    EXPECT_EQ(platform::security::checkRunningPeer(token, &other), Status::ImageChanged);

    ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0);
    EXPECT_EQ(platform::security::checkRunningPeer(token), Status::Traced);
    ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
    ::waitpid(pid, nullptr, 0);
    ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    EXPECT_EQ(platform::security::checkRunningPeer(token), Status::Valid);

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child is already killed and reaped, so TearDown must not signal its number again. The
    // token was taken while it lived and now has to be recognised as belonging to a process that
    // has ended.
    children.clear();
    EXPECT_EQ(platform::security::checkRunningPeer(token), Status::ProcessGone);
}

}  // namespace
}  // namespace sentrel::test
