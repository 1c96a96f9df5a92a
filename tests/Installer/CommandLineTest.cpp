// The installer executable from outside: its command line, outputs and exit statuses, run
// as root in the private namespace against a fixture product bundle, and against the real
// product bundle when the agent has been built.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "Platform/Processes.h"
#include "Platform/Task.h"
#include "tests/Installer/InstallerSandbox.h"

namespace fs = std::filesystem;
using sentrel::test::factsOf;
using sentrel::test::readFile;
using sentrel::test::runningProcesses;
using sentrel::test::waitUntil;
using sentrel::test::writeFile;

namespace {

struct Outcome {
    std::string out;
    int status = -1;
};

Outcome run(const std::string& program, const std::vector<std::string>& arguments) {
    platform::SpawnOptions options;
    options.captureOutput = true;
    auto result = platform::spawnProgram(program, arguments, options);
    Outcome r;
    r.out.assign(result.output.begin(), result.output.end());
    r.status = WIFEXITED(result.exitStatus) ? WEXITSTATUS(result.exitStatus) : -1;
    return r;
}

// As an unprivileged account.
Outcome runAsNobody(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"--reuid=65534", "--regid=65534", "--clear-groups", "--", program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run("/usr/bin/setpriv", all);
}

class CommandLineTest : public sentrel::test::InstallerSandbox {
  protected:
    void SetUp() override {
        InstallerSandbox::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The real installer executable in a bundle of its own whose resources hold the
        // fixture product.
        fs::path app = temp_ / "Sentrel-Installer.app";
        fs::create_directories(app / "Contents/MacOS");
        fs::create_directories(app / "Contents/Resources");
        fs::copy_file(SENTREL_INSTALLER_EXECUTABLE, app / "Contents/MacOS/Sentrel-Installer");
        writeFile(app / "Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleExecutable</key><string>Sentrel-Installer</string>"
                  "<key>CFBundleVersion</key><string>1.1.0</string></dict></plist>\n");
        fs::copy(source_, app / "Contents/Resources/Sentrel.app",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        installer_ = (app / "Contents/MacOS/Sentrel-Installer").string();
    }
    std::string installer_;
};

TEST(CommandLineWithoutRoot, OptionsNeedRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the installer as another user";
    for (const std::string option : {"-install", "-uninstall"}) {
        Outcome r = runAsNobody(SENTREL_INSTALLER_EXECUTABLE, {option, "ignored"});
        EXPECT_EQ(r.out, "\nERROR: '" + option + "' option, requires root\n\n");
        EXPECT_EQ(r.status, 255);
    }
}

TEST(CommandLineWithoutRoot, OtherArgumentsAskForElevationInstead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the installer as another user";
    // pkexec finds no authentication agent here, so the elevation is refused.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-help"}, {"-x", "-install"}, {}}) {
        Outcome r = runAsNobody(SENTREL_INSTALLER_EXECUTABLE, arguments);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 255);
    }
}

TEST_F(CommandLineTest, InstallReinstallUninstall) {
    writeFile(appSupport() / "whitelist.plist", "<plist>entries</plist>");

    Outcome first = run(installer_, {"-install"});
    EXPECT_EQ(first.out, "SENTREL: install ok!\n");
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(factsOf(installed() / "Contents/Library/LoginItems/Sentrel Helper.app/Contents/"
                                    "XPCServices/SentrelXPC.xpc/Contents/MacOS/SentrelXPC")
                  ->mode,
              06755u);
    EXPECT_EQ(factsOf(makerFolder())->uid, account_.uid);
    EXPECT_EQ(factsOf(appSupport() / "whitelist.plist")->uid, 0u);
    ASSERT_TRUE(waitUntil([&] { return !runningProcesses(installedAgent()).empty(); }));

    // The installer's own name matches the stop patterns: it must spare itself.
    Outcome second = run(installer_, {"-install"});
    EXPECT_EQ(second.out, "SENTREL: install ok!\n");
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(readFile(appSupport() / "whitelist.plist"), "<plist>entries</plist>");

    Outcome removed = run(installer_, {"-uninstall"});
    EXPECT_EQ(removed.out, "SENTREL: uninstall ok!\n");
    EXPECT_EQ(removed.status, 0);
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_FALSE(fs::exists(makerFolder()));
    EXPECT_TRUE(waitUntil([&] { return runningProcesses(installedAgent()).empty(); }));

    Outcome again = run(installer_, {"-uninstall"});
    EXPECT_EQ(again.out, "\nERROR: install failed\n\n");
    EXPECT_EQ(again.status, 255);
}

// The assembled bundle with the real agent: its "-install" run registers the login item and
// writes the preferences for the console user, and its "-uninstall" run removes both.
TEST_F(CommandLineTest, TheAssembledInstallerWithTheRealAgent) {
    const fs::path real = SENTREL_ASSEMBLED_INSTALLER;
    const fs::path agent = fs::path(SENTREL_ASSEMBLED_PRODUCT) /
                           "Contents/Library/LoginItems/Sentrel Helper.app/Contents/MacOS/"
                           "Sentrel Helper";
    if (!fs::exists(real) || !fs::exists(agent)) GTEST_SKIP() << "the agent is not built";
    // The service keeps its sockets under /run: a private one, with a fresh console in it.
    std::string error;
    ASSERT_TRUE(sentrel::test::mountTmpfs("/run", error)) << error;
    console_ = std::make_unique<sentrel::test::ConsoleSessionFixture>();
    ASSERT_TRUE(console_->ok()) << console_->error();
    // No desktop to reach: the agent stays up without a screen.
    console_->setActiveUser(account_, "c1", "tty", std::nullopt);
    const fs::path prefs = account_.home / "Library/Preferences/com.kestrova.Sentrel.plist";
    const fs::path autostart = account_.home / ".config/autostart";

    Outcome install = run(real.string(), {"-install"});
    ASSERT_EQ(install.out, "SENTREL: install ok!\n");
    EXPECT_TRUE(waitUntil([&] { return fs::exists(prefs); })) << prefs;
    EXPECT_TRUE(waitUntil([&] { return !fs::is_empty(autostart); }));
    EXPECT_EQ(factsOf(prefs)->uid, account_.uid);
    // The started agent runs on as the console user.
    EXPECT_TRUE(waitUntil([&] {
        auto agents = runningProcesses(installedAgent());
        return !agents.empty() && platform::proc::effectiveUid(agents.front()) == account_.uid;
    }));

    Outcome uninstall = run(real.string(), {"-uninstall"});
    EXPECT_EQ(uninstall.out, "SENTREL: uninstall ok!\n");
    EXPECT_FALSE(fs::exists(prefs));
    EXPECT_FALSE(fs::exists(installed()));
}

}  // namespace
