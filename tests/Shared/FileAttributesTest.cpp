/*
 * Exercises the calls that set owner and mode, on real trees in a temporary folder, and reads the
 * outcome back from the file system. The fixture insists on root, since the tests hand files to
 * other ids and set the immutable flag. Where a permission error is wanted, a forked child gives
 * up root, runs the call and reports through its exit status and a pipe, while the parent stays
 * root and inspects the tree. The order in which items are visited matters: each failure test
 * checks which items were changed before the stop.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "Shared/FileAttributes.h"
#include "Shared/Logging.h"
#include "tests/support/TempDir.h"

namespace sentrel {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr gid_t kOtherGroup = 100;

// Uses lstat, so a link reports its own owner and mode, not its target's. If the call fails, the
// test is marked failed and a zeroed struct comes back, which reads as uid 0 and gid 0.
struct stat statOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}
// The mask keeps the permission bits plus setuid, setgid and sticky, and drops the file type: a
// regular file with st_mode 0100750 gives 0750.
mode_t modeOf(const fs::path& path) {
    return statOf(path).st_mode & 07777;
}
gid_t groupOf(const fs::path& path) {
    return statOf(path).st_gid;
}

// Changes a link itself, not its target. A failed ASSERT returns from this helper only; the
// calling test carries on.
void own(const fs::path& path, uid_t uid, gid_t gid) {
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
}

// Runs fn in a child as nobody (with kOtherGroup as a supplementary group) and returns its
// result and the messages it logged.
struct ChildRun {
    // True only if the child exited with status 0; a signal or a failed change of user leaves it
    // false.
    bool result = false;
    std::string log;
};
// The child works on a copy of memory, so anything fn stores in captured variables is lost to the
// parent. Only its bool and the logged text come back.
ChildRun runAsNobody(const std::function<bool()>& fn) {
    int channel[2];
    EXPECT_EQ(pipe(channel), 0);
    pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        int out = channel[1];
        // Writes straight to the pipe, so no buffered text is lost at _exit. The newline marks
        // where one message ends.
        setSyslogSink([out](int, const std::string&, const std::string& message) {
            std::string line = message + "\n";
            ssize_t ignored = write(out, line.data(), line.size());
            (void)ignored;
        });
        gid_t groups[] = {kNogroup, kOtherGroup};
        // setuid must come last: it gives up the rights that setgroups and setgid need. Status 3
        // keeps a failure here apart from fn's own 0 or 1.
        if (setgroups(2, groups) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(3);
        // _exit, not exit, so that output buffered before the fork is not printed twice and no
        // static destructors run in the child.
        _exit(fn() ? 0 : 1);
    }
    // The parent must drop its own write end, or read below would never see end of file.
    close(channel[1]);
    ChildRun run;
    // Read to the end before waiting: a child blocked on a full pipe could never exit, and waitpid
    // would hang.
    char buffer[4096];
    ssize_t n;
    while ((n = read(channel[0], buffer, sizeof buffer)) > 0) run.log.append(buffer, n);
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "child could not run";
    run.result = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

class FileAttributesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        chmod(dir.path().c_str(), 0755);  // nobody must reach the tree
    }
    test::TempDir dir;
};

TEST_F(FileAttributesTest, OwnershipStopsAtTheFailingThirdItemAndNeverFollowsLinks) {
    // Listed as: top, a (a link to a folder outside), b, c (root's: nobody cannot change it), d.
    fs::path top = dir / "top";
    fs::path outside = dir / "outside";
    test::writeFile(outside / "inner", "x");
    test::writeFile(top / "b", "b");
    test::writeFile(top / "c", "c");
    test::writeFile(top / "d", "d");
    fs::create_directory_symlink(outside, top / "a");
    // "c" is left out on purpose and given to root below. An owner may move a file to a group it
    // belongs to, so nobody can change these.
    for (const auto& path : {top, top / "a", top / "b", top / "d", outside, outside / "inner"}) {
        own(path, kNobody, kNogroup);
    }
    own(top / "c", 0, 0);

    // The owner asked for is the one the items already have, so only the group really changes, to
    // the supplementary group 100. On "c" this is refused because nobody does not own it.
    ChildRun run =
        runAsNobody([&] { return setFileOwner(top.string() + "/", kOtherGroup, kNobody, true); });

    EXPECT_FALSE(run.result);
    // The ids appear in decimal, group first, and the path has one slash before "c" although the
    // argument ended in a slash.
    EXPECT_EQ(run.log, "failed to set ownership for " + top.string() +
                           "/c ({NSFileGroupOwnerAccountID = 100; NSFileOwnerAccountID = "
                           "65534;})\n");
    EXPECT_EQ(groupOf(top), kOtherGroup);
    EXPECT_EQ(groupOf(top / "a"), kOtherGroup);  // the link itself
    EXPECT_EQ(groupOf(top / "b"), kOtherGroup);
    EXPECT_EQ(groupOf(top / "c"), 0u);
    EXPECT_EQ(groupOf(top / "d"), kNogroup);  // never reached
    EXPECT_EQ(groupOf(outside), kNogroup);
    EXPECT_EQ(groupOf(outside / "inner"), kNogroup);
}

TEST_F(FileAttributesTest, RootChangesLinksAsLinksAndLeavesTheirTargets) {
    fs::path top = dir / "top";
    fs::path outside = dir / "outside";
    test::writeFile(outside / "secret", "x");
    test::writeFile(top / "sub/file", "x");
    fs::create_symlink(outside / "secret", top / "sub/fileLink");
    fs::create_directory_symlink(outside, top / "folderLink");

    EXPECT_TRUE(setFileOwner(top.string(), kNogroup, kNobody, true));
    for (const auto& path :
         {top, top / "sub", top / "sub/file", top / "sub/fileLink", top / "folderLink"}) {
        EXPECT_EQ(statOf(path).st_uid, kNobody) << path;
    }
    // Root created these, so uid 0 means they were left alone.
    EXPECT_EQ(statOf(outside).st_uid, 0u);
    EXPECT_EQ(statOf(outside / "secret").st_uid, 0u);

    // A top that is itself a link: the link changes, the tree it points at does not.
    fs::path topLink = dir / "topLink";
    fs::create_directory_symlink(outside, topLink);
    // With a trailing slash the system would normally resolve the link to its folder, so the
    // checks below also show that the slash does not redirect the change.
    EXPECT_TRUE(setFileOwner(topLink.string() + "/", kNogroup, kNobody, true));
    EXPECT_EQ(statOf(topLink).st_uid, kNobody);
    EXPECT_EQ(statOf(outside / "secret").st_uid, 0u);

    // Not recursive: the top only.
    EXPECT_TRUE(setFileOwner(top.string(), 0, 0, false));
    EXPECT_EQ(statOf(top).st_uid, 0u);
    EXPECT_EQ(statOf(top / "sub").st_uid, kNobody);

    EXPECT_FALSE(setFileOwner((dir / "missing").string(), 0, 0, true));
}

TEST_F(FileAttributesTest, PermissionsReachEveryItemButLinksAndTheirTargets) {
    fs::path top = dir / "top";
    fs::path outside = dir / "outside";
    test::writeFile(outside / "secret", "x");
    chmod((outside / "secret").c_str(), 0600);
    test::writeFile(top / "sub/deeper/file", "x");
    fs::create_symlink(outside / "secret", top / "sub/link");
    fs::create_directory_symlink(outside, top / "folderLink");

    // 06755 includes setuid and setgid, so the checks cover more than the nine permission bits.
    // Links inside the tree are passed over without making the result false.
    EXPECT_TRUE(setFilePermissions(top.string(), 06755, true));
    for (const auto& path : {top, top / "sub", top / "sub/deeper", top / "sub/deeper/file"}) {
        EXPECT_EQ(modeOf(path), 06755u) << path;
    }
    // chmod follows links, so a change to "link" would have shown up here.
    EXPECT_EQ(modeOf(outside / "secret"), 0600u);
    EXPECT_EQ(modeOf(outside), 0755u);

    // The top itself a link: refused, its target untouched.
    fs::create_symlink(outside / "secret", dir / "topLink");
    EXPECT_FALSE(setFilePermissions((dir / "topLink").string(), 0644, false));
    EXPECT_EQ(modeOf(outside / "secret"), 0600u);
}

// An immutable file makes even root's chmod fail.
class Immutable {
  public:
    // Remembers whether the flag was really set, so the destructor clears it only then. It must be
    // cleared before the temporary folder goes, as an immutable file cannot be deleted.
    explicit Immutable(const fs::path& path) : path_(path) { ok_ = setFlag(true); }
    ~Immutable() {
        if (ok_) setFlag(false);
    }
    bool ok() const { return ok_; }

  private:
    // Reads the flags first and changes one bit, so the others survive. If the read fails, the &&
    // keeps the write from running with made-up flags. Opening read-only matters: an immutable
    // file cannot be opened for writing.
    bool setFlag(bool on) {
        int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        return done;
    }
    fs::path path_;
    bool ok_ = false;
};

TEST_F(FileAttributesTest, PermissionsChangeTheContentsFirstAndStopAtAFailure) {
    fs::path top = dir / "top";
    test::writeFile(top / "a", "a");
    test::writeFile(top / "b", "b");
    test::writeFile(top / "c", "c");
    for (const auto& path : {top / "a", top / "b", top / "c"}) chmod(path.c_str(), 0600);
    chmod(top.c_str(), 0700);
    Immutable locked(top / "b");
    if (!locked.ok()) GTEST_SKIP() << "file system without the immutable flag";

    std::vector<std::string> log;
    // The sink refers to the local vector, so it is removed right after the call.
    setSyslogSink(
        [&](int, const std::string&, const std::string& message) { log.push_back(message); });
    bool result = setFilePermissions(top.string(), 0750, true);
    setSyslogSink(nullptr);

    EXPECT_FALSE(result);
    ASSERT_EQ(log.size(), 1u);
    // 488 is 0750 in decimal: 7*64 + 5*8 + 0.
    EXPECT_EQ(log[0], "failed to set permissions for " + top.string() +
                          "/b ({NSFilePosixPermissions = 488;}), Operation not permitted");
    EXPECT_EQ(modeOf(top / "a"), 0750u);
    // Still the starting mode: the walk ended at "b".
    EXPECT_EQ(modeOf(top / "c"), 0600u);
    EXPECT_EQ(modeOf(top), 0700u);  // the top comes last, so it was never reached
}

TEST_F(FileAttributesTest, PermissionsWalkPastAnUnreadableFolderAndChangeTheTopLast) {
    // As nobody, 0300 takes away the read right on "a" as soon as it is set, so "a" cannot
    // be listed: its contents stay, the walk goes on to "b" and ends with the top.
    fs::path top = dir / "top";
    test::writeFile(top / "a/inner", "x");
    test::writeFile(top / "b", "x");
    chmod((top / "a/inner").c_str(), 0644);
    for (const auto& path : {top, top / "a", top / "a/inner", top / "b"}) {
        own(path, kNobody, kNogroup);
    }

    // Run as nobody because root can list a folder whatever its mode. Were the top changed first,
    // it too could become unlistable before its contents were reached.
    ChildRun run = runAsNobody([&] { return setFilePermissions(top.string(), 0300, true); });

    // A folder that cannot be listed counts neither as a failure nor as something to log.
    EXPECT_TRUE(run.result);
    EXPECT_EQ(run.log, "");
    EXPECT_EQ(modeOf(top / "a"), 0300u);
    EXPECT_EQ(modeOf(top / "a/inner"), 0644u);
    EXPECT_EQ(modeOf(top / "b"), 0300u);
    EXPECT_EQ(modeOf(top), 0300u);
}

}  // namespace
}  // namespace sentrel
