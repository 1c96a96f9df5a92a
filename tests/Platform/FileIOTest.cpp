/*
 * Exercises the descriptor-based file helpers on real files in temporary folders: opening beneath
 * a folder, checked reads, path ownership, tree walks and whole-file replacement. Most tests build
 * a small tree, open its top folder and hand that descriptor to the helper, then compare contents,
 * errno or recorded callbacks. The fixture switches openBeneath between its two ways of resolving
 * a path, so both must give the same answers and error codes. Tests that install a system call
 * filter or trace system calls do so on a forked child. What depends on user rights branches on
 * the effective user id or skips.
 */
#include "Platform/FileIO.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using platform::UniqueFd;
using sentrel::test::TempDir;
using sentrel::test::writeFile;

namespace {

// Gives the descriptor that the helpers resolve their relative paths against. A failed open leaves
// -1 inside, which tests as false.
UniqueFd openFolder(const fs::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Runs each case once through openat2 and once through the component walk.
class OpenBeneath : public ::testing::TestWithParam<bool> {
  protected:
    // The switch is set before any path is opened and outlives the fixture object, so TearDown
    // must put it back or later tests would run on the walk too. The same name "b/file" exists
    // inside and outside base with different contents, so a read that escapes shows up as
    // "outside".
    void SetUp() override {
        platform::forceComponentWalk(GetParam());
        writeFile(dir / "base/a/b/file", "inside");
        writeFile(dir / "outside/b/file", "outside");
        base = openFolder(dir / "base");
        ASSERT_TRUE(base);
    }
    void TearDown() override { platform::forceComponentWalk(false); }

    // Folds success and failure into one string, so a single comparison covers both: the contents,
    // or for instance "errno 40" where ELOOP is 40. errno is read straight after the failed open,
    // before another call can change it.
    std::string readAt(const fs::path& relative) {
        UniqueFd fd = platform::openBeneath(base.get(), relative, O_RDONLY);
        if (!fd) return "errno " + std::to_string(errno);
        return platform::readWhole(fd.get(), 100).value_or("read failed");
    }

    TempDir dir;
    UniqueFd base;
};

TEST_P(OpenBeneath, OpensWhatLiesBeneath) {
    // Empty and "." components are dropped: "./a//b/./file" must reach the same file as
    // "a/b/file".
    EXPECT_EQ(readAt("a/b/file"), "inside");
    EXPECT_EQ(readAt("./a//b/./file"), "inside");
    // "" is the folder itself.
    UniqueFd self = platform::openBeneath(base.get(), "", O_RDONLY | O_DIRECTORY);
    struct stat a {
    }, b{};
    ASSERT_TRUE(self);
    // Equal inode numbers show that both descriptors refer to one folder; that is enough here
    // because both lie on the same filesystem.
    ASSERT_EQ(::fstat(self.get(), &a), 0);
    ASSERT_EQ(::fstat(base.get(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    // Creating at the end of the path.
    UniqueFd made = platform::openBeneath(base.get(), "a/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(made);
    EXPECT_TRUE(fs::exists(dir / "base/a/new"));
}

TEST_P(OpenBeneath, RefusesALinkAtEveryComponent) {
    // Several of these targets stay inside base, so a link is refused for being a link and not
    // only when it leads out.
    struct Case {
        const char* link;    // made beneath base
        const char* target;  // where it points
        const char* open;    // what is then opened
    };
    const Case cases[] = {
        {"first", "a", "first/b/file"},                // the first folder
        {"a/middle", "b", "a/middle/file"},            // a folder halfway
        {"a/b/last", "file", "a/b/last"},              // the file itself
        {"escape", "../../outside/b", "escape/file"},  // a way out
        {"absolute", "/etc", "absolute/hostname"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        // Links stay in place after their round; "a/b/last" is used again below with O_PATH.
        ASSERT_EQ(::symlink(c.target, (dir / "base" / c.link).c_str()), 0);
        EXPECT_EQ(readAt(c.open), "errno " + std::to_string(ELOOP));
    }
    // A dangling link is not created through either.
    ASSERT_EQ(::symlink((dir / "planted").c_str(), (dir / "base/a/dangling").c_str()), 0);
    // Without O_EXCL a plain open with O_CREAT would follow the dangling link and create its
    // target, so the check that "planted" does not exist is the one that matters.
    EXPECT_FALSE(platform::openBeneath(base.get(), "a/dangling", O_WRONLY | O_CREAT, 0600));
    EXPECT_FALSE(fs::exists(dir / "planted"));
    // O_PATH would open a link itself; that is still a link.
    EXPECT_FALSE(platform::openBeneath(base.get(), "a/b/last", O_PATH));
}

TEST_P(OpenBeneath, RefusesWaysOut) {
    // "a/../a/b/file" would end up inside base again, yet it is refused as well: a ".." component
    // is rejected wherever it leads. The error is EXDEV, which tells these paths apart from links,
    // refused with ELOOP.
    for (const char* path :
         {"../outside/b/file", "a/../../outside/b/file", "a/../a/b/file", "/etc/hostname"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(readAt(path), "errno " + std::to_string(EXDEV));
    }
}

TEST_P(OpenBeneath, FollowsOnlyThePermittedLinks) {
    // Both links point to the same folder, so only the name seen by the callback can make the
    // difference.
    ASSERT_EQ(::symlink("a", (dir / "base/allowed").c_str()), 0);
    ASSERT_EQ(::symlink("a", (dir / "base/other").c_str()), 0);
    // The stat passed in describes the link itself; if it described the target, S_ISLNK would be
    // false and the permitted link would be refused too.
    auto permit = [](int, const std::string& name, const struct stat& st) {
        return S_ISLNK(st.st_mode) && name == "allowed";
    };
    UniqueFd in = platform::openBeneath(base.get(), "allowed/b/file", O_RDONLY, 0, permit);
    ASSERT_TRUE(in);
    EXPECT_EQ(platform::readWhole(in.get(), 100), "inside");
    EXPECT_FALSE(platform::openBeneath(base.get(), "other/b/file", O_RDONLY, 0, permit));
    EXPECT_EQ(errno, ELOOP);
}

// On a kernel without openat2 (here a filter answers ENOSYS for it) the walk takes over.
TEST(OpenBeneathWithoutOpenat2, WalksInstead) {
    TempDir dir;
    writeFile(dir / "base/a/file", "inside");
    ASSERT_EQ(::symlink("a", (dir / "base/link").c_str()), 0);
    // A seccomp filter cannot be removed once installed, so it goes on a child process. The child
    // leaves through _exit, which skips destructors; otherwise its copy of TempDir could delete
    // the folder the parent still uses.
    const pid_t child = ::fork();
    if (child == 0) {
        // Loads the system call number and compares it with openat2. On a match the jump skips 0
        // instructions and reaches the ENOSYS return; otherwise it skips 1 and reaches the allow.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // An unprivileged process may install a filter only after setting no_new_privs. Exit code
        // 77 tells the parent to skip, as opposed to 1 for a failed check.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(77);
        UniqueFd base = openFolder(dir / "base");
        UniqueFd in = platform::openBeneath(base.get(), "a/file", O_RDONLY);
        const bool read = in && platform::readWhole(in.get(), 100) == "inside";
        // The walk must also refuse links, with the same ELOOP that callers get from openat2.
        const bool refused =
            !platform::openBeneath(base.get(), "link/file", O_RDONLY) && errno == ELOOP;
        ::_exit(read && refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this has to hold before WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filters here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The parameter goes straight to forceComponentWalk: false yields the tests named "Openat2", true
// those named "Walk".
INSTANTIATE_TEST_SUITE_P(Both, OpenBeneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

TEST(ReadChecked, EnforcesKindOwnerWritersAndSize) {
    TempDir dir;
    const uid_t me = ::geteuid();
    // Must differ from the current user: root takes 4242, and user 1000 would take 1001.
    const uid_t other = me == 0 ? 4242 : me + 1;
    struct Case {
        const char* name;
        std::string bytes;
        mode_t mode;
        uid_t owner;
        platform::FileCheck check;
        bool reads;
    };
    // The check's values are, in order, the size cap, the required owner if any, whether root may
    // own the file instead, and whether files writable by group or others are refused. Three bytes
    // pass a cap of 3, while four are refused rather than cut short. An empty file gives an empty
    // value, not a failure. Only root can hand a file away, so for other users "another owner"
    // still describes their own file and reads.
    const Case cases[] = {
        {"plain", "abc", 0644, me, {3, std::nullopt, false, false}, true},
        {"over the cap", "abcd", 0644, me, {3, std::nullopt, false, false}, false},
        {"empty", "", 0644, me, {3, me, false, true}, true},
        {"owner", "x", 0644, me, {10, me, false, false}, true},
        {"another owner", "x", 0644, other, {10, me, false, false}, me != 0},
        {"group writable", "x", 0664, me, {10, me, false, true}, false},
        {"others writable", "x", 0646, me, {10, std::nullopt, false, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        writeFile(file, c.bytes);
        // Set explicitly because the umask can strip write bits when a file is created, and the
        // writable cases depend on them.
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        if (me == 0) {
            ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
        }
        UniqueFd fd = platform::openFileNoFollow(file);
        ASSERT_TRUE(fd);
        auto bytes = platform::readChecked(fd.get(), c.check);
        EXPECT_EQ(bytes.has_value(), c.reads);
        if (c.reads) {
            EXPECT_EQ(*bytes, c.bytes);
        }
    }
    if (me == 0) {
        // Root's file passes where root may own it, another user's never.
        writeFile(dir / "root's", "r");
        // The file belongs to root while the check asks for user 4242, so only the third value
        // separates the two results.
        UniqueFd fd = platform::openFileNoFollow(dir / "root's");
        EXPECT_TRUE(platform::readChecked(fd.get(), {10, other, true, false}));
        EXPECT_FALSE(platform::readChecked(fd.get(), {10, other, false, false}));
    }
    // Not a regular file, and a link in the last component is never opened.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    // A plain read-only open of a pipe waits for a writer, which would hang the test here. The
    // open must return, and readChecked then refuses the pipe by its kind.
    UniqueFd pipe = platform::openFileNoFollow(dir / "pipe");
    ASSERT_TRUE(pipe);  // without blocking
    EXPECT_FALSE(platform::readChecked(pipe.get(), {10, std::nullopt, false, false}));
    // "plain" exists from the first case, so the open fails because of the link and not because of
    // a missing target.
    ASSERT_EQ(::symlink("plain", (dir / "link").c_str()), 0);
    EXPECT_FALSE(platform::openFileNoFollow(dir / "link"));
}

TEST(RootsAlonePath, EveryComponentMustBeRootsAndWritableByNobodyElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;  // beneath the sticky /tmp
    writeFile(dir / "a/b/file", "x");
    // Passes although /tmp is writable by everyone: with the sticky bit, other users cannot rename
    // or remove root's entries there.
    EXPECT_TRUE(platform::rootsAlonePath(dir / "a/b/file"));
    ASSERT_EQ(::symlink("a", (dir / "link").c_str()), 0);
    EXPECT_FALSE(platform::rootsAlonePath(dir / "link/b/file"));
    // Only a folder halfway changes; the file keeps its owner and mode. Whoever can write to that
    // folder could swap what lies beneath it.
    ASSERT_EQ(::chmod((dir / "a").c_str(), 0775), 0);
    EXPECT_FALSE(platform::rootsAlonePath(dir / "a/b/file"));
    // Restored so that the next refusal can come only from the file's owner.
    ASSERT_EQ(::chmod((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(::chown((dir / "a/b/file").c_str(), 4242, 0), 0);
    EXPECT_FALSE(platform::rootsAlonePath(dir / "a/b/file"));
    EXPECT_TRUE(platform::rootsAlonePath(dir / "a/b"));
}

TEST(WalkTree, VisitsEverythingOnceAndNeverFollowsALink) {
    TempDir dir;
    writeFile(dir / "top/a/one", "1");
    writeFile(dir / "top/a/deep/two", "2");
    writeFile(dir / "top/b", "b");
    writeFile(dir / "outside/secret", "s");
    // If the walk followed this link, events for "c/secret" would appear in the list.
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "top/c").c_str()), 0);
    UniqueFd top = openFolder(dir / "top");

    std::vector<std::string> events;
    platform::TreeWalk walk;
    // All callbacks append to one list, so the comparison covers their order relative to each
    // other as well as their arguments.
    walk.visit = [&](const platform::TreeEntry& e) {
        events.push_back("visit " + e.path + " " + std::to_string(e.depth));
        return platform::WalkStep::Continue;
    };
    walk.enter = [&](const platform::TreeEntry& e, int) {
        events.push_back("enter " + e.path);
        return platform::WalkStep::Continue;
    };
    walk.leave = [&](const platform::TreeEntry& e, int) {
        events.push_back("leave " + e.path);
        return platform::WalkStep::Continue;
    };
    walk.other = [&](const platform::TreeEntry& e) {
        // The entry is reached through its folder.
        struct stat st {};
        EXPECT_EQ(::fstatat(e.folder, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
        events.push_back("other " + e.path);
        return platform::WalkStep::Continue;
    };
    EXPECT_TRUE(platform::walkTree(top.get(), walk));
    // Entries of a folder come in name order, and depth counts from 1 beneath the top. Each entry
    // is visited first; a folder then gets enter, its contents and leave, while anything else,
    // links included, gets other.
    const std::vector<std::string> expected = {
        "visit a 1",        "enter a",      "visit a/deep 2", "enter a/deep", "visit a/deep/two 3",
        "other a/deep/two", "leave a/deep", "visit a/one 2",  "other a/one",  "leave a",
        "visit b 1",        "other b",      "visit c 1",      "other c",
    };
    EXPECT_EQ(events, expected);

    // Skip leaves a folder's entries out; Stop ends the walk with false.
    events.clear();
    // The leave callback from above is still set, so the missing "leave a" shows that a skipped
    // folder is not left either.
    walk.enter = [&](const platform::TreeEntry& e, int) {
        events.push_back("enter " + e.path);
        return e.path == "a" ? platform::WalkStep::Skip : platform::WalkStep::Continue;
    };
    walk.other = [&](const platform::TreeEntry& e) {
        events.push_back("other " + e.path);
        return e.path == "b" ? platform::WalkStep::Stop : platform::WalkStep::Continue;
    };
    // The same descriptor is walked a second time and must start again at the first entry.
    // Stopping at "b" means "c" is never visited.
    EXPECT_FALSE(platform::walkTree(top.get(), walk));
    EXPECT_EQ(events, (std::vector<std::string>{"visit a 1", "enter a", "visit b 1", "other b"}));
}

TEST(WalkTree, RefusesFoldersNestedPastItsDepth) {
    TempDir dir;
    writeFile(dir / "top/1/2/3/file", "x");
    UniqueFd top = openFolder(dir / "top");
    std::vector<std::string> failed;
    std::vector<std::string> seen;
    platform::TreeWalk walk;
    // "1" has depth 1, "1/2" depth 2 and "1/2/3" depth 3. The last is still visited but not
    // entered: it is reported as failed with ELOOP, and its file is never seen.
    walk.maxDepth = 2;
    walk.visit = [&](const platform::TreeEntry& e) {
        seen.push_back(e.path);
        return platform::WalkStep::Continue;
    };
    walk.failed = [&](const platform::TreeEntry& e, int error) {
        failed.push_back(e.path + " " + std::to_string(error));
        return platform::WalkStep::Continue;
    };
    EXPECT_TRUE(platform::walkTree(top.get(), walk));
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "1/2", "1/2/3"}));
    EXPECT_EQ(failed, (std::vector<std::string>{"1/2/3 " + std::to_string(ELOOP)}));
    // Without a failed callback, that stops the walk.
    walk.failed = nullptr;
    EXPECT_FALSE(platform::walkTree(top.get(), walk));
}

// Directory iteration has no defined order, hence the sort. Hidden names are included, so a
// temporary file left behind by a replacement would show up.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReplaceFile, ReplacesWholeWithModeAndOwner) {
    TempDir dir;
    writeFile(dir / "target", "old");
    UniqueFd folder = openFolder(dir.path());
    platform::ReplaceOptions options;
    options.mode = 0640;
    // Only root can give a file to another user, so the ownership part is tested only then.
    if (::geteuid() == 0) options.uid = 4242, options.gid = 4343;
    ASSERT_TRUE(platform::replaceFile(folder.get(), "target", "new", options));
    EXPECT_EQ(sentrel::test::readFile(dir / "target"), "new");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "target").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 4242u);
    }
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"target"}));

    // A link at the name is replaced as a name; its target is untouched.
    writeFile(dir / "elsewhere", "keep");
    ASSERT_EQ(::symlink("elsewhere", (dir / "linked").c_str()), 0);
    // Replacing by rename acts on the name in the folder, so "linked" becomes a regular file.
    ASSERT_TRUE(platform::replaceFile(folder.get(), "linked", "fresh"));
    EXPECT_EQ(sentrel::test::readFile(dir / "elsewhere"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "linked"));

    // keepExisting never replaces.
    platform::ReplaceOptions keep;
    keep.keepExisting = true;
    EXPECT_FALSE(platform::replaceFile(folder.get(), "target", "other", keep));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(platform::replaceFile(folder.get(), "brand-new", "made", keep));
    EXPECT_EQ(sentrel::test::readFile(dir / "brand-new"), "made");
    // The refused replacement must have removed its temporary file too, or a fifth name would be
    // listed.
    EXPECT_EQ(namesIn(dir.path()),
              (std::vector<std::string>{"brand-new", "elsewhere", "linked", "target"}));
}

TEST(ReplaceFile, AFailedWriteLeavesTheOldContents) {
    TempDir dir;
    writeFile(dir / "target", "old");
    // A file-size limit makes the write fail halfway.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ would end the process when the limit is hit; ignored, the write fails
    // with EFBIG instead.
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered, so it can be raised again without privileges. Of the 8192
    // bytes 4096 fit, and the write that follows fails.
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = platform::replaceFile(dir / "target", std::string(8192, 'n'));
    // Saved before the restoring calls can change errno. The checks wait until the limit is back,
    // since the test's own output may go to a file.
    const int error = errno;
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(sentrel::test::readFile(dir / "target"), "old");
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"target"}));
}

// The file calls a child makes for `work`, in order: "new N" for a file made exclusively
// (its descriptor), "fsync N", "close N" and "rename N" (the first argument).
std::vector<std::string> fileCallsOf(const std::function<void()>& work) {
    // The work runs in a forked child: its effects on files remain, but changes to memory are lost
    // to the caller.
    const pid_t child = ::fork();
    if (child == 0) {
        // The child asks to be traced and then stops itself, so the parent can set its options
        // before the work begins. If tracing is refused the child exits, and the caller gets an
        // empty list.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(77);
        ::raise(SIGSTOP);
        work();
        ::_exit(0);
    }
    std::vector<std::string> calls;
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) return calls;  // not allowed to trace here
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    // The stop at a call's exit carries only the result, so the entry is kept to know which call
    // has finished and with which flags.
    __ptrace_syscall_info entered{};
    while (true) {
        ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
        // Each round resumes the child until the next entry or exit of a system call, and the loop
        // ends once the child has exited or been killed.
        if (::waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status))
            break;
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0) continue;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            entered = info;
            const auto nr = static_cast<long>(info.entry.nr);
            const std::string fd = std::to_string(static_cast<long>(info.entry.args[0]));
            if (nr == SYS_fsync) calls.push_back("fsync " + fd);
            if (nr == SYS_close) calls.push_back("close " + fd);
            // The first argument of these calls is the descriptor of the folder holding the old
            // name, not that of the renamed file.
            if (nr == SYS_renameat || nr == SYS_renameat2) calls.push_back("rename " + fd);
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT &&
                   static_cast<long>(entered.entry.nr) == SYS_openat &&
                   (entered.entry.args[2] & O_EXCL) && info.exit.rval >= 0) {
            calls.push_back("new " + std::to_string(info.exit.rval));
        }
    }
    return calls;
}

TEST(ReplaceFile, SyncsTheFileBeforeTheRenameAndTheFolderAfter) {
    TempDir dir;
    UniqueFd folder = openFolder(dir.path());
    auto calls = fileCallsOf([&] { platform::replaceFile(folder.get(), "target", "bytes"); });
    if (calls.empty()) GTEST_SKIP() << "system calls cannot be traced here";
    auto made = std::find_if(calls.begin(), calls.end(),
                             [](const std::string& c) { return c.rfind("new ", 0) == 0; });
    ASSERT_NE(made, calls.end());
    // Drops the prefix: "new 7" leaves "7". The folder's number is the same in the child, because
    // fork copies descriptors under their numbers.
    const std::string file = made->substr(4), d = std::to_string(folder.get());
    std::vector<std::string> seen;
    // Starts at the new file and keeps only calls on it or on the folder, so unrelated descriptors
    // do not disturb the comparison.
    for (auto it = made; it != calls.end(); ++it) {
        const std::string fd = it->substr(it->find(' ') + 1);
        if (fd == file || fd == d) seen.push_back(*it);
    }
    // The contents must be on disk before the name points to them, or a crash could leave an empty
    // or partial target. Syncing the folder afterwards makes the rename itself last.
    const std::vector<std::string> expected = {"new " + file, "fsync " + file, "close " + file,
                                               "rename " + d, "fsync " + d};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(sentrel::test::readFile(dir / "target"), "bytes");
}

TEST(ReplaceFile, AReaderSeesTheOldOrTheNewContentsNeverAMix) {
    TempDir dir;
    const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
    writeFile(dir / "target", a);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Starts with b because the target already holds a, so each replacement changes the
        // contents; the last round, 199, writes a.
        for (int i = 0; i < 200; ++i) platform::replaceFile(dir / "target", i % 2 ? a : b);
        done = true;
    });
    int reads = 0;
    while (!done) {
        // Opened anew by name each round. Once open, the descriptor stays on the file it found
        // even if the name is replaced during the read.
        UniqueFd fd(::open((dir / "target").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        auto text = platform::readWhole(fd.get(), 1 << 20);
        ASSERT_TRUE(text);
        // Each text repeats a single letter, so a mixture or a short read equals neither.
        ASSERT_TRUE(*text == a || *text == b) << "a torn read of " << text->size() << " bytes";
        ++reads;
    }
    writer.join();
    // Without this the test could pass with the writer done before a single read took place.
    EXPECT_GT(reads, 0);
}

}  // namespace
