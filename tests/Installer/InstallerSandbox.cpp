/*
 * Builds the throwaway world that installer tests run in and offers ways to look at what happened
 * there. SetUp covers the system folders with empty tmpfs mounts, seats a test account at the
 * console, creates a source bundle and finally starts collecting error messages. The bundle's
 * helper is a copy of the fixture agent, which appends a line to agentLog_ on each run, and
 * agentRuns reads those lines back. The free functions for waiting, finding processes and reading
 * file facts hold no state and work without the fixture.
 */
#include "tests/Installer/InstallerSandbox.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "Platform/Processes.h"
#include "Shared/Logging.h"

namespace sentrel::test {

namespace fs = std::filesystem;

namespace {

void writeInfo(const fs::path& bundle, const std::string& executable,
               const std::optional<std::string>& version) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "\t<key>CFBundleExecutable</key>\n\t<string>" +
        executable + "</string>\n";
    // Without a version the key is left out altogether, which gives a bundle that can't state its
    // version.
    if (version) text += "\t<key>CFBundleVersion</key>\n\t<string>" + *version + "</string>\n";
    text += "</dict>\n</plist>\n";
    writeFile(bundle / "Contents/Info.plist", text);
}

}  // namespace

// Lays out the app with the helper nested inside it, and the service inside the helper when
// withService is set. All their Info.plist files get the same version. The parent must not already
// hold a Sentrel.app made here: copy_file and create_directory_symlink throw when their target
// exists.
fs::path makeProductBundle(const fs::path& parent, const std::optional<std::string>& version,
                           bool withService) {
    fs::path app = parent / "Sentrel.app";
    writeInfo(app, "Sentrel", version);
    writeFile(app / "Contents/MacOS/Sentrel", "#!/bin/sh\n");
    fs::create_directories(app / "Contents/Resources/desktop");
    for (const auto& entry : fs::directory_iterator(SENTREL_DESKTOP_FILES))
        fs::copy_file(entry.path(), app / "Contents/Resources/desktop" / entry.path().filename());
    fs::path helper = app / "Contents/Library/LoginItems/Sentrel Helper.app";
    writeInfo(helper, "Sentrel Helper", version);
    fs::create_directories(helper / "Contents/MacOS");
    // copy_file carries the permissions over too, so the copy can be executed.
    fs::copy_file(SENTREL_FIXTURE_AGENT, helper / "Contents/MacOS/Sentrel Helper");
    fs::create_directories(helper / "Contents/Helpers");
    if (withService) {
        fs::path xpc = helper / "Contents/XPCServices/SentrelXPC.xpc";
        writeInfo(xpc, "SentrelXPC", version);
        // The service's two files get different modes, 0755 and 0644, set by chmod so that the
        // umask has no say.
        writeFile(xpc / "Contents/MacOS/SentrelXPC", "service");
        ::chmod((xpc / "Contents/MacOS/SentrelXPC").c_str(), 0755);
        writeFile(xpc / "Contents/Resources/notes.txt", "text");
        ::chmod((xpc / "Contents/Resources/notes.txt").c_str(), 0644);
    }
    // Bundles carry relative links (framework versions); they must stay links.
    fs::create_directory_symlink("Library", app / "Contents/Linked");
    return app;
}

// Polls every 20 ms, so condition is called repeatedly and must bear that. The last call after the
// deadline catches a change during the final sleep, and means a limit of zero still checks once.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Lists live processes whose executable is exactly path. Zombies are left out, so a killed process
// counts as gone even before its parent has reaped it.
std::vector<pid_t> runningProcesses(const fs::path& path) {
    std::vector<pid_t> found;
    for (pid_t pid : platform::proc::listProcesses()) {
        if (platform::proc::executablePath(pid) != path.string()) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The state letter follows the process name, which may itself hold spaces and brackets, so
        // the search is for the last one. In "42 (Sentrel Helper) Z 1" the bracket is at 18 and
        // the state at 20.
        auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') {
            continue;
        }
        found.push_back(pid);
    }
    return found;
}

// lstat describes a link itself, not its target. The mask drops the file type and keeps the
// permission, set-id and sticky bits, so 0100755 becomes 0755.
std::optional<FileFacts> factsOf(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileFacts{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

void InstallerSandbox::SetUp() {
    if (!inPrivateNamespace()) {
        GTEST_SKIP() << "needs root inside tests/support/private-namespace.sh";
    }
    std::string error;
    ASSERT_TRUE(mountTmpfs("/Applications", error)) << error;
    // Where the launcher and the themed icon go.
    for (const char* folder : {"/usr/share/applications", "/usr/share/icons/hicolor"}) {
        // A mount needs an existing folder to cover.
        fs::create_directories(folder);
        ASSERT_TRUE(mountTmpfs(folder, error)) << error;
    }
    // Created here and not with the fixture, so that a skipped test never sets up a console
    // session.
    console_ = std::make_unique<ConsoleSessionFixture>();
    ASSERT_TRUE(console_->ok()) << console_->error();
    auto account = createTestAccount("sentrel-tester", error);
    ASSERT_TRUE(account) << error;
    account_ = *account;
    // The account outlives a test when several run in one process.
    fs::remove_all(account_.home / "Library");
    console_->setActiveUser(account_);
    agentLog_ = temp_ / "agent.log";
    ::setenv("SENTREL_FIXTURE_AGENT_LOG", agentLog_.c_str(), 1);
    fs::create_directories(temp_ / "source");
    source_ = makeProductBundle(temp_ / "source");
    // Installed last, so messages from the set-up above aren't collected. Only LOG_ERR itself is
    // kept; other priorities are dropped, higher ones too.
    setSyslogSink([this](int priority, const std::string&, const std::string& message) {
        if (priority != LOG_ERR) return;
        std::lock_guard lock(m_);
        errors_.push_back(message);
    });
}

void InstallerSandbox::TearDown() {
    setSyslogSink(nullptr);
    // The namespace ends with the test, taking every process started in it along.
}

// Gives one entry per run, such as "start uid=0", oldest first. The file is read afresh each time,
// and one that doesn't exist yet gives an empty list.
std::vector<std::string> InstallerSandbox::agentRuns() const {
    std::vector<std::string> runs;
    std::ifstream in(agentLog_);
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
}

std::vector<std::string> InstallerSandbox::errors() const {
    std::lock_guard lock(m_);
    return errors_;
}

// Needs the complete message; a matching part is not enough.
bool InstallerSandbox::logged(const std::string& message) const {
    for (const auto& line : errors()) {
        if (line == message) return true;
    }
    return false;
}

fs::path InstallerSandbox::appSupport() const {
    return account_.home / "Library/Application Support/Kestrova/Sentrel";
}

// Repeats the helper path laid down by makeProductBundle, so the two must change together.
fs::path InstallerSandbox::installedAgent() {
    return installed() /
           "Contents/Library/LoginItems/Sentrel Helper.app/Contents/MacOS/Sentrel Helper";
}

}  // namespace sentrel::test
