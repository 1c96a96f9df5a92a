/*
 * Builds the accounts and the console login state that tests need, as real files on private
 * mounts. createTestAccount() first puts an overlay over /etc and then lets useradd write into it;
 * the fixture covers /run/systemd and writes the seat, session and user files there. Both paths
 * begin with mountTmpfs(), which refuses to work outside the private namespace, so a failure there
 * has to stop whatever would write next. Callers check ok() before using the fixture, because
 * setActiveUser() and clearActiveUser() do not look at the mount's result.
 */
#include "tests/support/ConsoleSessionFixture.h"

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "Platform/Task.h"

namespace sentrel::test {

namespace fs = std::filesystem;

namespace {

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

bool run(const std::string& program, const std::vector<std::string>& arguments,
         std::string& error) {
    platform::SpawnOptions options;
    options.captureOutput = true;
    auto result = platform::spawnProgram(program, arguments, options);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; a program
    // ended by a signal counts as failed.
    if (!result.launched || !WIFEXITED(result.exitStatus) || WEXITSTATUS(result.exitStatus) != 0) {
        error = program + " failed: " + std::string(result.output.begin(), result.output.end());
        return false;
    }
    return true;
}

// Test accounts' homes: a tmpfs of their own. Not /home, which may hold the checkout and
// its build.
const fs::path kTestHomes = "/var/lib/sentrel-test-homes";

// /etc as a private overlay and the homes on a tmpfs, once per namespace, so useradd's
// changes stay inside it.
bool prepareAccountStore(std::string& error) {
    // Set only after both mounts succeed, so a failed attempt is tried again by the next call
    // instead of being taken as done.
    static bool prepared = false;
    if (prepared) return true;
    std::error_code ec;
    fs::create_directories(kTestHomes, ec);
    // Comes before the overlay for two reasons: its namespace check keeps the mount over /etc from
    // being reached elsewhere, and the layers need this tmpfs to live on.
    if (!mountTmpfs(kTestHomes.string(), error)) return false;
    // The overlay's own layers live on that tmpfs too, so nothing is left on the machine.
    const fs::path layers = kTestHomes / ".sentrel-etc-layers";
    // Overlayfs needs upper and work on the same filesystem. Changed files land in upper, while
    // the /etc below is only read.
    fs::create_directories(layers / "upper");
    fs::create_directories(layers / "work");
    std::string options = "lowerdir=/etc,upperdir=" + (layers / "upper").string() +
                          ",workdir=" + (layers / "work").string();
    if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
        error = std::string("overlay over /etc: ") + std::strerror(errno);
        return false;
    }
    prepared = true;
    return true;
}

}  // namespace

bool inPrivateNamespace() {
    const char* flag = std::getenv("SENTREL_PRIVATE_NAMESPACE");
    // Root alone is not enough: without the flag, a root shell on the ordinary machine would mount
    // over its real folders.
    return ::geteuid() == 0 && flag && std::string(flag) == "1";
}

bool mountTmpfs(const fs::path& folder, std::string& error, const std::string& options) {
    if (!inPrivateNamespace()) {
        error = "not inside the private test namespace";
        return false;
    }
    // The result is not looked at, since a folder that could not be made shows up as the mount's
    // own error just below.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        error = folder.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::optional<TestAccount> createTestAccount(const std::string& name, std::string& error,
                                             std::optional<fs::path> home) {
    if (!prepareAccountStore(error)) return std::nullopt;
    // An account that already exists is returned as it stands, so a `home` passed for it then has
    // no effect.
    if (!::getpwnam(name.c_str())) {
        // With no home given, an account "tester" gets /var/lib/sentrel-test-homes/tester.
        fs::path folder = home.value_or(kTestHomes / name);
        if (!run("/usr/sbin/useradd",
                 {"--create-home", "--home-dir", folder.string(), "--shell", "/bin/sh",
                  "--user-group", name},
                 error)) {
            return std::nullopt;
        }
    }
    // Looked up again to get the ids useradd chose. The entry is in storage that the next
    // getpwnam() may overwrite, so its fields are copied out at once.
    struct passwd* entry = ::getpwnam(name.c_str());
    if (!entry) {
        error = "useradd made no account " + name;
        return std::nullopt;
    }
    return TestAccount{entry->pw_name, entry->pw_uid, entry->pw_gid, entry->pw_dir};
}

bool emptyHome(const TestAccount& account, std::string& error) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(account.home, ec)) {
        fs::remove_all(entry.path(), ec);
        if (ec) {
            error = entry.path().string() + ": " + ec.message();
            return false;
        }
    }
    // A failed removal has already returned, so an error here means the home could not be opened
    // and the loop never ran.
    if (ec) error = account.home.string() + ": " + ec.message();
    return !ec;
}

ConsoleSessionFixture::ConsoleSessionFixture() {
    // Returning here keeps the writes below off the machine's own /run/systemd.
    if (!mountTmpfs("/run/systemd", error_)) return;
    for (const char* folder : {"seats", "sessions", "users", "system"}) {
        fs::create_directories(fs::path("/run/systemd") / folder);
    }
    clearActiveUser();
}

// The three files must agree on session and uid. For uid 1000 and session "c1", seat0 has
// ACTIVE=c1 and ACTIVE_UID=1000, sessions/c1 has UID=1000, and users/1000 lists c1. Files of a
// session set earlier under another name stay until clearActiveUser().
void ConsoleSessionFixture::setActiveUser(const TestAccount& account, const std::string& session,
                                          const std::string& type,
                                          const std::optional<std::string>& display) {
    const std::string uid = std::to_string(account.uid);
    writeText("/run/systemd/seats/seat0",
              "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\n"
              "CAN_GRAPHICAL=1\nACTIVE=" +
                  session + "\nACTIVE_UID=" + uid + "\nSESSIONS=" + session + "\nUIDS=" + uid +
                  "\n");
    std::string sessionText = "UID=" + uid + "\nUSER=" + account.name +
                              "\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nREMOTE=0\nTYPE=" + type +
                              "\nCLASS=user\nSEAT=seat0\nVTNR=1\n";
    // This is the X display, such as ":0"; DISPLAY in the user file below is a session id instead.
    if (display) sessionText += "DISPLAY=" + *display + "\n";
    writeText(fs::path("/run/systemd/sessions") / session, sessionText);
    writeText(fs::path("/run/systemd/users") / uid,
              "NAME=" + account.name + "\nSTATE=active\nSESSIONS=" + session +
                  "\nSEATS=seat0\nACTIVE_SESSIONS=" + session + "\nDISPLAY=" + session + "\n");
}

void ConsoleSessionFixture::clearActiveUser() {
    // The seat is rewritten first, so it never names a session whose file is already gone.
    writeText("/run/systemd/seats/seat0",
              "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\n");
    std::error_code ec;
    for (const char* folder : {"sessions", "users"}) {
        for (const auto& entry : fs::directory_iterator(fs::path("/run/systemd") / folder, ec)) {
            fs::remove(entry.path(), ec);
        }
    }
}

}  // namespace sentrel::test
