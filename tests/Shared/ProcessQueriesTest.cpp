/*
 * Asks about real processes and compares the answers with what the test arranged: copies of
 * sleep(1) in temporary folders, started plainly or with a chosen argv[0], working folder and
 * PATH. Two small owner classes hold such a process for one scope and kill and reap it at the end,
 * so a pid stays valid while it is being queried. The tests that depend on permissions fork
 * children that drop from root to another user, and these report back through a pipe or their exit
 * status.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/Task.h"
#include "Shared/ProcessQueries.h"
#include "tests/support/TempDir.h"

namespace sentrel {
namespace {

namespace fs = std::filesystem;

// An empty name leaves CFBundleName out altogether, which is how a test gets a bundle whose
// process must be named after its executable. Both values go in unescaped, so they must not
// contain XML markup characters.
std::string infoPlist(const std::string& executable, const std::string& name) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleExecutable</key><string>" +
        executable + "</string>";
    if (!name.empty()) text += "<key>CFBundleName</key><string>" + name + "</string>";
    return text + "</dict></plist>\n";
}

// <root>/<folder>/Contents/MacOS/<executable>, a copy of sleep(1).
fs::path makeBundle(const fs::path& root, const std::string& folder, const std::string& executable,
                    const std::string& name) {
    fs::path bundle = root / folder;
    test::writeFile(bundle / "Contents/Info.plist", infoPlist(executable, name));
    fs::path binary = bundle / "Contents/MacOS" / executable;
    // copy_file creates no parent folders and throws if the target exists, so the MacOS folder is
    // made first and one root can't hold the same bundle twice.
    fs::create_directories(binary.parent_path());
    fs::copy_file("/bin/sleep", binary);
    return binary;
}

// A running copy of sleep(1), ended when the test ends.
class Sleeper {
  public:
    explicit Sleeper(const fs::path& binary) {
        platform::SpawnOptions options;
        // stop() does the waitpid itself. If the child were reaped elsewhere, its id could already
        // belong to another process when stop() sends SIGKILL.
        options.reap = false;
        pid_ = platform::spawnProgram(binary.string(), {"60"}, options).pid;
    }
    ~Sleeper() { stop(); }
    // Can be called early, and again by the destructor: pid_ becomes -1 after the first call and
    // the second returns at once. The guard matters because kill() takes 0 as the caller's process
    // group and -1 as every process it may signal.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        // Until it is waited for, a killed child stays as a zombie whose id still exists. After
        // this line the process is really gone, which the test of an exited process relies on.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// Covers three sources of a name: a bundle with CFBundleName gives "Named Display", a bundle
// without it gives the executable "PlainExec", and a tool outside any bundle gives its file name
// "sleeptool". The name found for a pid must also lead back to that pid.
TEST(ProcessQueries, ProcessesAreNamedByBundleNameOrFileName) {
    test::TempDir dir;
    struct Case {
        fs::path binary;
        std::string expected;
    };
    const Case cases[] = {
        {makeBundle(dir.path(), "Named.app", "Named", "Named Display"), "Named Display"},
        {makeBundle(dir.path(), "Plain.app", "PlainExec", ""), "PlainExec"},
        {[&] {
             fs::path tool = dir / "tools/sleeptool";
             fs::create_directories(tool.parent_path());
             fs::copy_file("/bin/sleep", tool);
             return tool;
         }(),
         "sleeptool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.binary);
        // Lives for one pass of the loop, so the previous case's process is gone before the next
        // lookup by path or name.
        Sleeper sleeper(c.binary);
        ASSERT_GT(sleeper.pid(), 0);
        EXPECT_EQ(getProcessPath(sleeper.pid()), c.binary.string());
        EXPECT_EQ(getProcessName(sleeper.pid()), c.expected);
        EXPECT_EQ(findProcess(c.binary.string()), sleeper.pid());
        EXPECT_EQ(getProcessID(c.expected, geteuid()), sleeper.pid());
        // The user id is part of the match: the same name under the next uid finds nothing. Here
        // "nothing" is -1, whereas findProcess reports it as 0.
        EXPECT_EQ(getProcessID(c.expected, geteuid() + 1), -1);
    }
}

// sleep(1) run as `binary` with its own argv[0], working folder and environment.
class StartedAs {
  public:
    // Forks by hand because the file executed and the argv[0] it sees must be able to differ.
    // Returns once /proc shows the new program, since until then the pid still looks like a copy
    // of this test.
    StartedAs(const fs::path& binary, const std::string& argv0, const fs::path& cwd,
              const std::string& pathVariable) {
        pid_ = fork();
        if (pid_ == 0) {
            // Done in the child before execve, so a relative argv[0] such as "./arecord" is meant
            // from this folder while the test's own working folder stays put.
            if (chdir(cwd.c_str()) != 0) _exit(126);
            // PATH is the whole environment of the new program. An empty pathVariable gives
            // "PATH=", a variable that is set but empty.
            std::string env = "PATH=" + pathVariable;
            char* argv[] = {const_cast<char*>(argv0.c_str()), const_cast<char*>("60"), nullptr};
            char* envp[] = {env.data(), nullptr};
            execve(binary.c_str(), argv, envp);
            _exit(127);
        }
        // The executable link changes early in execve, the argument area a little later.
        const std::string proc = "/proc/" + std::to_string(pid_);
        // At most 500 rounds of 2 ms, about a second. Running out is not reported here; the checks
        // that follow would then see the wrong name or path.
        for (int i = 0; i < 500; ++i) {
            std::error_code ec;
            const std::string args = test::readFile(proc + "/cmdline");
            // The kernel separates arguments with NUL bytes, so "arecord" reads as "arecord", NUL,
            // "60", NUL. A failed read_symlink yields an empty path, which matches nothing and
            // leads to another round.
            if (fs::read_symlink(proc + "/exe", ec) == binary && args == argv0 + '\0' + "60" + '\0')
                break;
            usleep(2000);
        }
    }
    ~StartedAs() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// The executable is aplay in each case, and only argv[0], the folder and PATH change. argv[0]
// becomes the name when looking it up the way a shell would reaches the very same file; otherwise
// the name falls back to "aplay".
TEST(ProcessQueries, TheNameIsTheOneStartedByWhenItLeadsToTheSameFile) {
    test::TempDir dir;
    const fs::path aplay = dir / "bin/aplay";
    fs::create_directories(aplay.parent_path());
    fs::copy_file("/bin/sleep", aplay);
    // The link's target is relative to the link's own folder, so it leads to bin/aplay wherever
    // the process runs.
    fs::create_symlink("aplay", dir / "bin/arecord");
    fs::create_hard_link(aplay, dir / "bin/hardlinked");
    // The same name for another file.
    fs::create_directories(dir / "elsewhere");
    // Same name and same bytes, but a separate file. It shows that file identity decides, not the
    // name or the contents.
    fs::copy_file("/bin/sleep", dir / "elsewhere/arecord");
    const std::string bin = (dir / "bin").string();
    struct Case {
        std::string argv0;
        fs::path cwd;
        std::string path;
        std::string expected;
    } cases[] = {
        {"arecord", "/", "/nonexistent:" + bin, "arecord"},
        {(dir / "bin/arecord").string(), "/", "", "arecord"},
        {"./arecord", dir / "bin", "", "arecord"},
        {"arecord", dir / "bin", ":/usr/bin", "arecord"},  // an empty entry: the working folder
        {"hardlinked", "/", bin, "hardlinked"},
        // Found first on its PATH, but another file: the executable's name.
        {"arecord", "/", (dir / "elsewhere").string() + ":" + bin, "aplay"},
        {(dir / "elsewhere/arecord").string(), "/", bin, "aplay"},
        // Names that lead nowhere, or are no file at all.
        {"arecord", "/", "/nonexistent", "aplay"},
        {"/usr/bin/zoom", "/", bin, "aplay"},
        {"bin", dir.path(), "", "aplay"},
        {"-bash", "/", bin, "aplay"},
        {"", "/", bin, "aplay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("argv[0] " + c.argv0 + ", PATH " + c.path);
        StartedAs process(aplay, c.argv0, c.cwd, c.path);
        EXPECT_EQ(getProcessName(process.pid()), c.expected);
        // The allow-list's path stays the executable's.
        EXPECT_EQ(getProcessPath(process.pid()), aplay.string());
    }
}

// A process of the same user that made itself non-dumpable, started with argv[0] set to an
// allowed program's path: its executable link cannot be read, and its own word must not stand
// in for it.
TEST(ProcessQueries, AnUnreadableExecutableLinkGivesNoPathAndAnUnverifiedName) {
    // Both children below switch to uid 65534, which takes root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as another user";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t hidden = fork();
    if (hidden == 0) {
        dup2(ready[1], 1);
        // The group goes first: once setuid has given up root, setgid would be refused.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        execl("/usr/bin/python3", "/usr/bin/allowed-app", "-c",
              "import ctypes, time\n"
              "ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)\n"  // PR_SET_DUMPABLE 0
              "print('ready', flush=True)\n"
              "time.sleep(60)\n",
              nullptr);
        _exit(127);
    }
    // With this copy of the write end closed, a child that dies early makes the read return 0 and
    // fail the test instead of blocking forever.
    close(ready[1]);
    char buffer[8] = {};
    // Waits for "ready", printed after prctl. The flag has to be set by the program itself,
    // because execve normally makes a process dumpable again.
    ASSERT_GT(read(ready[0], buffer, sizeof buffer), 0);
    close(ready[0]);
    const std::string comm = test::readFile("/proc/" + std::to_string(hidden) + "/comm");

    // Created after the first fork, so the hidden process holds no copy of the write end and can't
    // keep the reading loop below from seeing the end.
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    // The question is put by a process with the hidden one's uid and no root rights. Root could
    // read the link in spite of the flag, so asking from the test itself would prove nothing.
    pid_t asker = fork();
    if (asker == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        std::string text = getProcessPath(hidden).value_or("none") + "|" + getProcessName(hidden);
        _exit(write(answer[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1);
    }
    close(answer[1]);
    std::string text;
    // Reads until end of file, which comes when the asker exits. This needs the parent's own write
    // end closed first.
    while (true) {
        char chunk[256];
        ssize_t n = read(answer[0], chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, std::size_t(n));
    }
    close(answer[0]);
    // Both children are gone before the final checks, because a failing ASSERT returns from the
    // test at once.
    waitpid(asker, nullptr, 0);
    kill(hidden, SIGKILL);
    waitpid(hidden, nullptr, 0);

    ASSERT_FALSE(comm.empty());
    // comm ends in a newline, which substr drops: "python3\n" gives "none|python3 (unverified)".
    EXPECT_EQ(text, "none|" + comm.substr(0, comm.size() - 1) + " (unverified)");
}

TEST(ProcessQueries, AnExitedProcessHasNoPathAndIsSkipped) {
    test::TempDir dir;
    fs::path tool = dir / "gone";
    fs::copy_file("/bin/sleep", tool);
    Sleeper sleeper(tool);
    // Kept aside because stop() resets the Sleeper's own pid to -1.
    pid_t pid = sleeper.pid();
    sleeper.stop();
    EXPECT_EQ(getProcessPath(pid), std::nullopt);
    EXPECT_EQ(getProcessName(pid), "<unknown>");
    EXPECT_EQ(findProcess(tool.string()), 0);
    EXPECT_FALSE(isProcessAlive(pid));
}

// Once the file is removed, the kernel shows the executable link as the old path followed by "
// (deleted)". The path and the name must come back without that suffix.
TEST(ProcessQueries, AnExecutableReplacedOnDiskKeepsItsPath) {
    test::TempDir dir;
    fs::path tool = dir / "replaced";
    fs::copy_file("/bin/sleep", tool);
    Sleeper sleeper(tool);
    fs::remove(tool);
    EXPECT_EQ(getProcessPath(sleeper.pid()), tool.string());
    EXPECT_EQ(getProcessName(sleeper.pid()), "replaced");
}

// A match needs the exact path made of the bundle, Contents/MacOS and the executable named in its
// Info.plist. Lying somewhere inside the bundle is not enough.
TEST(ProcessQueries, FindAppBundleMatchesOnlyTheBundlesOwnExecutable) {
    test::TempDir dir;
    fs::path own = makeBundle(dir.path(), "Outer.app", "Outer", "Outer");
    auto found = findAppBundle(own.string());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path(), dir / "Outer.app");

    // Deep inside the bundle but not its executable: no match, and no other bundle above.
    fs::path nested = dir / "Outer.app/Contents/Resources/helpers/tool";
    test::writeFile(nested, "x");
    EXPECT_FALSE(findAppBundle(nested.string()));
    // Spelled differently, even if it names the same file.
    EXPECT_FALSE(findAppBundle((dir / "Outer.app/Contents/./MacOS/Outer").string()));
    // Directly under the root: the root is never tried.
    EXPECT_FALSE(findAppBundle("/sentrel-no-such-tool"));
    EXPECT_FALSE(findAppBundle(""));
}

TEST(ProcessQueries, IsProcessAliveForAnotherUsersProcess) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a check as another user";
    // A process of another user asks about ours: kill() fails with EPERM, which is alive.
    pid_t target = getpid();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        // The exit status carries the answer out of the child: 0 for alive, 1 for not, 2 if the
        // switch of user failed.
        _exit(isProcessAlive(target) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(isProcessAlive(child));  // reaped: a free id
    // kill(0, 0) addresses the caller's own process group and succeeds, so id 0 has to be ruled
    // out separately.
    EXPECT_FALSE(isProcessAlive(0));
}

TEST(ProcessQueries, OSVersionComesFromTheKernelRelease) {
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    auto version = getOSVersion();
    ASSERT_TRUE(version);
    int major = 0;
    int minor = 0;
    // Reads the two leading numbers and ignores the rest: a release of "6.8.0-45-generic" gives 6
    // and 8.
    ASSERT_EQ(sscanf(names.release, "%d.%d", &major, &minor), 2);
    EXPECT_EQ(version->majorVersion, major);
    EXPECT_EQ(version->minorVersion, minor);
    EXPECT_NE(operatingSystemVersionString().find(names.release), std::string::npos);
}

}  // namespace
}  // namespace sentrel
