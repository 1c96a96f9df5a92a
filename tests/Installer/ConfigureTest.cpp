// The install and uninstall engine against real paths: a private /Applications, a real
// account at a fixture console session, the real pkill and xattr.
#include "Installer/Configure.h"
#include "Installer/TreeCopy.h"

#include <fcntl.h>
#include <grp.h>

#include <cstdlib>

#include "Installer/DesktopIntegration.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tests/Installer/InstallerSandbox.h"

namespace fs = std::filesystem;
using sentrel::installer::Configure;
using sentrel::test::factsOf;
using sentrel::test::readFile;
using sentrel::test::runningProcesses;
using sentrel::test::waitUntil;
using sentrel::test::writeFile;

namespace {

// Drives the installer engine through real installs and uninstalls, then judges it by what is
// left: files, owners, modes, running agents, the fixture agent's log of its runs and the logged
// errors. Most tests install with configure(1), alter the disk or the console session, then call
// configure(1) again to reinstall or configure(0) to uninstall. The lower steps, such as install()
// and uninstall(), are called directly where one step's own result matters. What the agent does
// may come after the engine returns, so those checks poll with waitUntil.
const fs::path kService =
    "/Applications/Sentrel.app/Contents/Library/LoginItems/Sentrel Helper.app/Contents/"
    "XPCServices/SentrelXPC.xpc";

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ConfigureTest : public sentrel::test::InstallerSandbox {
  protected:
    // Each call makes a new engine on the fixture bundle, so a later uninstall in the same test
    // gets no object state from the install before it.
    Configure configure() const { return Configure(source_); }
    // An ASSERT inside a helper ends the helper, not the test that called it. chown follows links,
    // so this is for real files and folders.
    void giveToUser(const fs::path& path) {
        ASSERT_EQ(::chown(path.c_str(), account_.uid, account_.gid), 0);
    }
    // Both halves are needed: the log line shows a start but outlives the process, and the process
    // list shows that one is alive now. After a reinstall the line from the first start still
    // satisfies the log half.
    bool agentStarted() const {
        return contains(agentRuns(), "start uid=0") && !runningProcesses(installedAgent()).empty();
    }
};

TEST_F(ConfigureTest, InstallLeavesTheInstalledTree) {
    // An allow-list from an earlier install, written by the user.
    writeFile(appSupport() / "whitelist.plist", "<plist/>");
    // Climbs from the list to just below the home: the file, Sentrel, Kestrova, Application
    // Support, Library. It ends only by meeting the home, so the list must lie beneath it.
    for (fs::path p = appSupport() / "whitelist.plist"; p != account_.home; p = p.parent_path()) {
        giveToUser(p);
    }

    ASSERT_TRUE(configure().configure(1));

    EXPECT_TRUE(fs::is_directory(installed()));
    EXPECT_TRUE(fs::is_symlink(installed() / "Contents/Linked")) << "links stay links";
    auto applications = factsOf("/Applications");
    ASSERT_TRUE(applications);
    // Mode 06755 is setuid and setgid on top of 0755, and it is expected on plain files and
    // folders alike. The iterator leaves out its own starting folder, which is why kService is
    // checked separately after the loop.
    for (const auto& entry : fs::recursive_directory_iterator(kService)) {
        auto facts = factsOf(entry.path());
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->uid, 0u) << entry.path();
        EXPECT_EQ(facts->gid, 0u) << entry.path();
        EXPECT_EQ(facts->mode, 06755u) << entry.path();
    }
    EXPECT_EQ(factsOf(kService)->mode, 06755u);

    // The folder is under the account's home from the password database, not /Users.
    EXPECT_FALSE(fs::exists("/Users"));
    for (const fs::path& p : {makerFolder(), appSupport()}) {
        EXPECT_EQ(factsOf(p)->uid, account_.uid) << p;
        EXPECT_EQ(factsOf(p)->gid, account_.gid) << p;
    }
    EXPECT_EQ(factsOf(appSupport() / "whitelist.plist")->uid, 0u);
    EXPECT_EQ(readFile(appSupport() / "whitelist.plist"), "<plist/>");

    EXPECT_TRUE(waitUntil([&] { return contains(agentRuns(), "-install uid=0"); }));
    EXPECT_TRUE(waitUntil([&] { return agentStarted(); }));
    // The streamed front() is evaluated only if the expectation fails, which is when there is an
    // error to show.
    EXPECT_TRUE(errors().empty()) << errors().front();
}

TEST_F(ConfigureTest, FoldersMadeInAFreshHomeBelongToTheUserAndNoAllowListIsCreated) {
    // Guards the premise: with a Library already there, the owner checks below would not show who
    // made the folders.
    ASSERT_FALSE(fs::exists(account_.home / "Library"));
    ASSERT_TRUE(configure().configure(1));
    for (const fs::path& p :
         {account_.home / "Library", account_.home / "Library/Application Support", makerFolder(),
          appSupport()}) {
        ASSERT_TRUE(factsOf(p)) << p;
        EXPECT_EQ(factsOf(p)->uid, account_.uid) << p;
    }
    EXPECT_FALSE(fs::exists(appSupport() / "whitelist.plist"));
}

TEST_F(ConfigureTest, ExtendedAttributesAreClearedThroughoutTheCopy) {
    // A downloaded bundle: marked files and folders, and a capability that must never travel.
    const std::vector<fs::path> marked = {source_, source_ / "Contents/MacOS/Sentrel",
                                          source_ / "Contents/Info.plist"};
    // The value is 15 bytes long, stored without a terminating null.
    for (const fs::path& p : marked) {
        if (::setxattr(p.c_str(), "user.quarantine", "0081;downloaded", 15, 0) != 0) {
            GTEST_SKIP() << "the test folder's file system keeps no user attributes";
        }
    }
    // File capabilities, version 2, effective, permitting CAP_NET_RAW.
    const std::uint32_t capability[5] = {0x02000001, 1u << 13, 0, 0, 0};
    const fs::path program = source_ / "Contents/MacOS/Sentrel";
    // The outcome is kept instead of asserted, because setting a capability can be refused; the
    // count on the source further down is then skipped.
    const bool capable =
        ::setxattr(program.c_str(), "security.capability", capability, sizeof capability, 0) == 0;
    // llistxattr writes the names back to back, each ended by a null, and does not follow a link.
    // The loop steps over a name and its null: "user.quarantine" has 15 characters, so a second
    // name would begin at 16. A failed call returns -1 and gives an empty list.
    auto attributes = [](const fs::path& p) {
        std::vector<char> names(4096);
        ssize_t n = ::llistxattr(p.c_str(), names.data(), names.size());
        std::vector<std::string> out;
        for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(&names[at])) + 1)
            out.emplace_back(&names[at]);
        return out;
    };
    const std::vector<std::string> quarantine{"user.quarantine"};

    // The copy alone carries the user's attributes, so there is something for xattr to clear.
    std::string error;
    ASSERT_TRUE(sentrel::installer::copyTree(source_, temp_.path(), "plain-copy", error)) << error;
    // Exact equality proves two things at once: the quarantine mark was carried over, and the
    // program's capability was not.
    for (const fs::path& p : marked) {
        const fs::path copy = temp_ / "plain-copy" / fs::relative(p, source_);
        EXPECT_EQ(attributes(copy), quarantine) << copy;
    }
    if (capable) {
        // The source still holds both attributes, so the capability was there to be copied and was
        // left behind by copyTree.
        EXPECT_EQ(attributes(program).size(), 2u);
    }

    ASSERT_TRUE(configure().configure(1));
    for (const fs::path& p : marked) {
        const fs::path copy = installed() / fs::relative(p, source_);
        // Polled, so clearing that finishes after configure() has returned still counts.
        EXPECT_TRUE(waitUntil([&] { return attributes(copy).empty(); }))
            << copy << ": xattr left attributes";
    }
}

TEST_F(ConfigureTest, ReinstallReplacesTheBundleKillsTheOldAgentAndKeepsTheAllowList) {
    ASSERT_TRUE(configure().configure(1));
    ASSERT_TRUE(waitUntil([&] { return agentStarted(); }));
    pid_t oldAgent = runningProcesses(installedAgent()).front();
    // A file the source bundle lacks: it would survive if the new bundle were copied over the old
    // one instead of replacing it.
    writeFile(installed() / "stale", "from the old install");
    writeFile(appSupport() / "whitelist.plist", "<plist>kept</plist>");
    // Makes the later owner check meaningful, since the reinstall has to take the list back from
    // the user.
    giveToUser(appSupport() / "whitelist.plist");

    ASSERT_TRUE(configure().configure(1));

    EXPECT_FALSE(fs::exists(installed() / "stale"));
    EXPECT_EQ(readFile(appSupport() / "whitelist.plist"), "<plist>kept</plist>");
    EXPECT_EQ(factsOf(appSupport() / "whitelist.plist")->uid, 0u);
    // The old process must be gone and another one running in the same look; either alone could
    // hold halfway through the reinstall.
    EXPECT_TRUE(waitUntil([&] {
        auto agents = runningProcesses(installedAgent());
        return std::find(agents.begin(), agents.end(), oldAgent) == agents.end() && !agents.empty();
    }));
    EXPECT_TRUE(contains(agentRuns(), "-uninstall uid=0"));
    // The new agent's "-install" run is not waited for.
    EXPECT_TRUE(waitUntil([&] {
        // The log carries on across reinstalls, so two entries mean one from each install.
        auto runs = agentRuns();
        return std::count(runs.begin(), runs.end(), "-install uid=0") == 2;
    }));
}

TEST_F(ConfigureTest, UninstallRemovesEverythingAndStopsTheAgent) {
    ASSERT_TRUE(configure().configure(1));
    ASSERT_TRUE(waitUntil([&] { return agentStarted(); }));

    ASSERT_TRUE(configure().configure(0));

    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_FALSE(fs::exists(makerFolder()));
    // The empty folders the install made in the fresh home go too.
    EXPECT_FALSE(fs::exists(account_.home / "Library"));
    // The targets are relative paths; an absolute one would replace "/usr/share" in the join.
    for (const auto& file : sentrel::installer::desktopFiles())
        EXPECT_FALSE(fs::exists("/usr/share" / file.target)) << file.target;
    EXPECT_TRUE(contains(agentRuns(), "-uninstall uid=0"));
    EXPECT_TRUE(waitUntil([&] { return runningProcesses(installedAgent()).empty(); }));
    EXPECT_TRUE(errors().empty());
}

TEST_F(ConfigureTest, InstallPutsAValidLauncherAndThemedIconsWhereTheDesktopLooks) {
    ASSERT_TRUE(configure().configure(1));
    for (const auto& file : sentrel::installer::desktopFiles()) {
        auto facts = factsOf("/usr/share" / file.target);
        ASSERT_TRUE(facts) << file.target;
        EXPECT_EQ(facts->mode, 0644u) << file.target;
        EXPECT_EQ(facts->uid, 0u) << file.target;
    }
    const fs::path launcher = "/usr/share/applications/com.kestrova.Sentrel.desktop";
    EXPECT_NE(readFile(launcher).find("Exec=\"/Applications/Sentrel.app/Contents/MacOS/Sentrel\""),
              std::string::npos);
    // The validator is an optional tool, so the check is made only where it is present. A result
    // of 0 from system() means that the command ran and exited with status 0.
    if (fs::exists("/usr/bin/desktop-file-validate")) {
        const std::string command = "/usr/bin/desktop-file-validate " + launcher.string();
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    EXPECT_TRUE(errors().empty()) << errors().front();
}

TEST_F(ConfigureTest, UninstallKeepsHomeFoldersThatHoldTheUsersOwnFiles) {
    ASSERT_TRUE(configure().configure(1));
    // Gives both Library/Preferences and Application Support something to keep. The uninstall
    // removes folders only when they are empty, so Library stays here, unlike after the uninstall
    // of a fresh home.
    writeFile(account_.home / "Library/Preferences/other.plist", "mine");
    fs::create_directories(account_.home / "Library/Application Support/Other");
    ASSERT_TRUE(configure().configure(0));
    EXPECT_FALSE(fs::exists(makerFolder()));
    EXPECT_TRUE(fs::exists(account_.home / "Library/Preferences/other.plist"));
    EXPECT_TRUE(fs::is_directory(account_.home / "Library/Application Support/Other"));
}

TEST_F(ConfigureTest, AMakerFolderSharedWithAnotherProductStays) {
    ASSERT_TRUE(configure().configure(1));
    // A sibling of appSupport(): once that folder is removed the maker folder is still not empty,
    // and so has to stay.
    writeFile(makerFolder() / "OtherProduct/settings", "x");
    ASSERT_TRUE(configure().configure(0));
    EXPECT_FALSE(fs::exists(appSupport()));
    EXPECT_TRUE(fs::exists(makerFolder() / "OtherProduct/settings"));
}

TEST_F(ConfigureTest, OnlyFullFlagOneRemovesTheUserFolder) {
    struct Case {
        unsigned long full;
        bool folderExists;
        bool folderRemains;
    };
    // The bundle is gone at the end of each round, as install() refuses an existing one. With full
    // 1 a missing folder is no failure. With full 2, as with 0, the bundle goes and the folder
    // stays, so the value is compared with 1 and not just tested for being nonzero. The folder
    // left by the third case is what the fourth starts from.
    for (Case c :
         {Case{1, false, false}, Case{2, true, true}, Case{0, true, true}, Case{1, true, false}}) {
        SCOPED_TRACE(c.full);
        ASSERT_TRUE(configure().install());
        if (!c.folderExists) fs::remove_all(makerFolder());
        EXPECT_TRUE(configure().uninstall(c.full));
        EXPECT_FALSE(fs::exists(installed()));
        EXPECT_EQ(fs::exists(appSupport()), c.folderRemains);
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(ConfigureTest, ActionsOtherThanZeroAndOneDoNothing) {
    // An unknown action counts as success, though nothing is done.
    for (unsigned long action : {2ul, 7ul}) EXPECT_TRUE(configure().configure(action));
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_FALSE(fs::exists(makerFolder()));
    EXPECT_TRUE(agentRuns().empty());
}

TEST_F(ConfigureTest, NobodyAtTheConsole) {
    console_->clearActiveUser();
    // The bundle is copied before the user is looked up, which is why it is present after this
    // failure while the user's folder is not.
    EXPECT_FALSE(configure().configure(1));
    EXPECT_TRUE(logged("failed to determine logged-in user"));
    EXPECT_TRUE(logged("installation failed"));
    EXPECT_TRUE(fs::exists(installed())) << "nothing is rolled back";
    EXPECT_FALSE(fs::exists(makerFolder()));

    // An uninstall changes nothing; a reinstall stops at it without "installation failed".
    Configure().stop();
    // Counting from here separates the reinstall's messages from the first attempt's. The
    // reinstall fails in its uninstall step, so it adds exactly one line, and the old agent is not
    // asked to uninstall itself.
    std::size_t before = errors().size();
    EXPECT_FALSE(configure().configure(1));
    EXPECT_TRUE(fs::exists(installed()));
    auto after = errors();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back(), "failed to determine logged-in user");
    EXPECT_FALSE(contains(agentRuns(), "-uninstall uid=0"));
}

TEST_F(ConfigureTest, UninstallArgumentFollowsTheInstalledVersion) {
    struct Case {
        std::optional<std::string> version;
        std::string argument;
    };
    for (const Case& c : {Case{"1.0.0", "Uninstall"}, Case{"1.0", "-uninstall"},
                          Case{"1.0.0.1", "-uninstall"}, Case{std::nullopt, "-uninstall"}}) {
        SCOPED_TRACE(c.version.value_or("(none)"));
        fs::path parent = temp_ / ("v" + c.version.value_or("none"));
        fs::create_directories(parent);
        ASSERT_TRUE(Configure(sentrel::test::makeProductBundle(parent, c.version)).install());
        // Starts the log afresh so that lines from earlier rounds cannot satisfy the check below.
        fs::remove(agentLog_);
        // This engine is built on source_, not on the bundle of the case, so the argument has to
        // follow from what is installed.
        EXPECT_TRUE(configure().uninstall(0));
        EXPECT_TRUE(contains(agentRuns(), c.argument + " uid=0"));
    }
}

TEST_F(ConfigureTest, FailureMessagesAtTheirSteps) {
    // The copy refuses an existing destination.
    ASSERT_TRUE(configure().install());
    // install() alone does not remove an earlier bundle, whereas configure(1) uninstalls it first.
    EXPECT_FALSE(configure().install());
    EXPECT_TRUE(logged("failed to copy " + source_.string() +
                       " -> /Applications/Sentrel.app (/Applications/Sentrel.app: File exists)"));
    // Empties /Applications for the next two steps: the second uninstall needs a missing bundle,
    // and the last install must get past the copy to fail at the ownership step.
    ASSERT_TRUE(configure().uninstall(1));

    // Nothing to delete.
    EXPECT_FALSE(configure().uninstall(1));
    EXPECT_TRUE(
        logged("failed to delete app /Applications/Sentrel.app "
               "(/Applications/Sentrel.app: No such file or directory)"));

    // No service bundle to hand to root.
    fs::path bare = temp_ / "bare";
    // The false argument makes a bundle without the service.
    fs::create_directories(bare);
    EXPECT_FALSE(Configure(sentrel::test::makeProductBundle(bare, "1.1.0", false)).install());
    EXPECT_TRUE(logged("failed to set file owner to root:wheel on " + kService.string()));
}

TEST_F(ConfigureTest, RemovalFailuresAreReportedAndTheBundleStillGoes) {
    ASSERT_TRUE(configure().configure(1));
    // A mount point cannot be removed, not even by root.
    fs::create_directories(appSupport() / "busy");
    std::string error;
    ASSERT_TRUE(sentrel::test::mountTmpfs(appSupport() / "busy", error)) << error;

    EXPECT_FALSE(configure().configure(0));
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_TRUE(logged("failed to delete app support directory " + appSupport().string()));
    auto lines = errors();
    // rfind with position 0 matches only at the start of the line. The text between the opening
    // bracket and the system's reason is left unchecked.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind("failed to delete Sentrel's app support directory " + appSupport().string() +
                           " (",
                       0) == 0 &&
               l.find("Device or resource busy") != std::string::npos;
    }));
    ::umount2((appSupport() / "busy").c_str(), MNT_DETACH);
}

TEST_F(ConfigureTest, AnEmptyMakerFolderThatCannotGoIsReported) {
    ASSERT_TRUE(configure().configure(1));
    fs::remove_all(makerFolder());
    fs::create_directories(makerFolder());
    std::string error;
    // The mount comes before appSupport() is made, since mounting afterwards would hide it. The
    // engine can then delete appSupport() inside the mount, which leaves the maker folder empty
    // and due for removal, but as a mount point it is busy.
    ASSERT_TRUE(sentrel::test::mountTmpfs(makerFolder(), error)) << error;
    fs::create_directories(appSupport());

    EXPECT_FALSE(configure().removeAppSupport(account_.name));
    EXPECT_FALSE(fs::exists(appSupport()));
    EXPECT_TRUE(logged("failed to delete Kestrova's app support directory " +
                       makerFolder().string() + " (" + makerFolder().string() +
                       ": Device or resource busy)"));
    ::umount2(makerFolder().c_str(), MNT_DETACH);
}

TEST_F(ConfigureTest, AnAccountThePasswordDatabaseLacksGetsNoFolder) {
    EXPECT_FALSE(configure().createAppSupport("nobody-here"));
    // With no home to be found, the message names the folder in the "~account" form. Comparing the
    // whole list also shows that nothing else was logged.
    EXPECT_EQ(errors(), std::vector<std::string>{"failed to create app support directory "
                                                 "(~nobody-here/Library/Application "
                                                 "Support/Kestrova/Sentrel)"});
}

TEST_F(ConfigureTest, LinksPlantedByTheUserAreNeverFollowed) {
    fs::path outside = temp_ / "outside";
    writeFile(outside / "precious", "keep");

    // A link in place of a folder on the way: nothing is made through it.
    fs::create_directories(account_.home / "Library");
    fs::create_directory_symlink(outside, account_.home / "Library/Application Support");
    // Two messages are expected: one from the step that makes the folder, with its path, and one
    // from the install around it. The bundle is already copied by then, so the next configure(1)
    // is a reinstall.
    EXPECT_FALSE(configure().configure(1));
    EXPECT_TRUE(logged("failed to create app support directory (" + appSupport().string() + ")"));
    EXPECT_TRUE(logged("failed to create app support directory for current user"));
    EXPECT_FALSE(fs::exists(outside / "Kestrova"));
    fs::remove(account_.home / "Library/Application Support");
    ASSERT_TRUE(configure().configure(1));

    // Links inside the user's folder are removed as links on uninstall.
    fs::create_directory_symlink(outside, appSupport() / "linked-folder");
    // The uninstall must delete the two links and leave their targets, which the content of
    // "precious" confirms.
    fs::create_symlink(outside / "precious", appSupport() / "linked-file");
    ASSERT_TRUE(configure().configure(0));
    EXPECT_FALSE(fs::exists(appSupport()));
    EXPECT_EQ(readFile(outside / "precious"), "keep");
    EXPECT_EQ(factsOf(outside)->uid, 0u) << "the hand-over never followed a link";
}

// The user, waiting in a loop, must never get a writable descriptor on root's allow-list while
// reinstalls hand the maker folder over; a large folder tree makes the hand-over's walk long.
TEST_F(ConfigureTest, TheAllowListIsNeverTheUsersDuringReinstalls) {
    ASSERT_TRUE(configure().configure(1));
    const fs::path list = appSupport() / "whitelist.plist";
    writeFile(list, "<plist>root's</plist>");
    // With root as owner, 0644 lets the user read but not write. Were the list the user's even
    // briefly, an open for writing in that moment would succeed.
    ASSERT_EQ(::chmod(list.c_str(), 0644), 0);
    for (const fs::path& folder : {appSupport() / "cache", makerFolder() / "Other"}) {
        fs::create_directories(folder);
        for (int i = 0; i < 500; ++i) writeFile(folder / std::to_string(i), "");
    }
    // Puts everything beneath the maker folder in the user's hands except the list, the state that
    // the reinstalls must preserve.
    for (const auto& entry : fs::recursive_directory_iterator(makerFolder()))
        if (entry.path() != list) giveToUser(entry.path());

    int stopPipe[2], resultPipe[2];
    // Close-on-exec matters here: a program started by the installs would otherwise inherit the
    // write end, and the racer would not see end of file when the parent closes its own.
    ASSERT_EQ(::pipe2(stopPipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(resultPipe, O_CLOEXEC), 0);
    pid_t racer = ::fork();
    // The child closes its copy of the stop pipe's write end for the same reason, or it would keep
    // itself from seeing the end. It leaves through _exit, so the test framework's exit work does
    // not run twice.
    if (racer == 0) {
        ::close(stopPipe[1]);
        ::close(resultPipe[0]);
        // Groups go first and the user id last, because after setuid the process may no longer
        // change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(account_.gid) != 0 ||
            ::setuid(account_.uid) != 0)
            ::_exit(2);
        ::fcntl(stopPipe[0], F_SETFL, O_NONBLOCK);
        unsigned long tries = 0, won = 0;
        for (;;) {
            int fd = ::open(list.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ++won;
                ::close(fd);
            }
            char byte;
            // Looks at the stop pipe once in 256 tries to keep the attempts dense. While the
            // parent holds the write end the read gives -1 at once; after the close it gives 0.
            if (++tries % 256 == 0 && ::read(stopPipe[0], &byte, 1) == 0) break;
        }
        const std::string text = std::to_string(tries) + " " + std::to_string(won);
        ::_exit(::write(resultPipe[1], text.data(), text.size()) > 0 ? 0 : 1);
    }
    ::close(stopPipe[0]);
    ::close(resultPipe[1]);

    for (int run = 0; run < 20; ++run) ASSERT_TRUE(configure().configure(1)) << "reinstall " << run;

    ::close(stopPipe[1]);
    char buffer[64] = {};
    // Blocks until the racer reports. The parent has closed its own write end, so a racer that
    // died would give 0 here and not a hang. One byte of the zeroed buffer is kept back as the
    // terminator for sscanf.
    ssize_t n = ::read(resultPipe[0], buffer, sizeof buffer - 1);
    ::close(resultPipe[0]);
    int status = 0;
    ::waitpid(racer, &status, 0);
    ASSERT_GT(n, 0) << "the racer did not report";
    unsigned long tries = 0, won = 0;
    ASSERT_EQ(std::sscanf(buffer, "%lu %lu", &tries, &won), 2);
    std::printf("racer: %lu opens for writing during 20 reinstalls, %lu succeeded\n", tries, won);
    // Without this, a racer that hardly ran would make zero wins look like a pass.
    EXPECT_GT(tries, 1000u);
    EXPECT_EQ(won, 0u);
    EXPECT_EQ(factsOf(list)->uid, 0u);
    EXPECT_EQ(readFile(list), "<plist>root's</plist>");
    // Everything else beneath the maker folder is the user's.
    EXPECT_EQ(factsOf(appSupport() / "cache/7")->uid, account_.uid);
    // A file in each of the two large folders shows that they still belong to the user after the
    // last reinstall.
    EXPECT_EQ(factsOf(makerFolder() / "Other/7")->uid, account_.uid);
}

}  // namespace
