/*
 * Checks how a daemon's process is found from its program path when several processes run the same
 * file. Copies of /bin/sleep, started directly or through a symbolic link, serve as daemons, and
 * each child is known by its argument zero. findDaemonProcess searches for a match and gives 0 if
 * there is none, while isDaemonProcess judges one known id. The children must have finished exec
 * before a lookup and must be reaped before a test expects them gone.
 */
#include "SentrelXPC/DaemonLookup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Platform/Processes.h"
#include "tests/support/TempDir.h"

namespace {

// A sleeping child started through `path`, with argument zero `name`.
pid_t startSleeper(const std::string& path, const std::string& name) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(path.c_str(), name.c_str(), "30", nullptr);
        // _exit leaves the child without running the parent's exit handlers or flushing its copied
        // output buffers.
        _exit(127);
    }
    // Until exec has happened the child still shows the parent's arguments, so a lookup could miss
    // it. This waits up to 300 times 10 ms, about 3 seconds.
    for (int i = 0; i < 300 && platform::proc::argumentZero(pid) != name; ++i) ::usleep(10000);
    return pid;
}

// Waiting after the kill reaps the child; otherwise its id would linger as a zombie.
void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

TEST(DaemonLookup, ADaemonRunThroughALinkIsFoundByItsOwnNameNotItsTarget) {
    sentrel::test::TempDir dir;
    const auto server = dir / "media-server";
    std::filesystem::copy_file("/bin/sleep", server);
    std::filesystem::permissions(server, std::filesystem::perms::owner_all);
    const auto pulse = dir / "pulse-server";
    std::filesystem::create_symlink(server, pulse);

    pid_t media = startSleeper(server.string(), "media-server");
    // Both children execute the same file, so only argument zero tells this one from the other.
    pid_t pulsePid = startSleeper(pulse.string(), pulse.string());

    EXPECT_EQ(sentrel::findDaemonProcess(pulse.string(), ::getuid()), pulsePid);
    EXPECT_EQ(sentrel::findDaemonProcess(server.string(), ::getuid()), media);
    // A recorded id is the daemon by the same rules.
    EXPECT_TRUE(sentrel::isDaemonProcess(pulsePid, pulse.string()));
    EXPECT_TRUE(sentrel::isDaemonProcess(media, server.string()));
    EXPECT_FALSE(sentrel::isDaemonProcess(media, pulse.string()));
    EXPECT_FALSE(sentrel::isDaemonProcess(pulsePid, server.string()));
    EXPECT_FALSE(sentrel::isDaemonProcess(::getpid(), server.string()));
    stop(media);
    EXPECT_FALSE(sentrel::isDaemonProcess(media, server.string()));
    // The link's target alone never stands in for the linked daemon, nor the other way.
    EXPECT_EQ(sentrel::findDaemonProcess(server.string(), ::getuid()), 0);
    stop(pulsePid);
    EXPECT_EQ(sentrel::findDaemonProcess(pulse.string(), ::getuid()), 0);
    EXPECT_EQ(sentrel::findDaemonProcess((dir / "missing").string(), ::getuid()), 0);
}

TEST(DaemonLookup, APlainExecutableUnderAnotherNameIsStillFound) {
    sentrel::test::TempDir dir;
    const auto daemon = dir / "daemon";
    std::filesystem::copy_file("/bin/sleep", daemon);
    std::filesystem::permissions(daemon, std::filesystem::perms::owner_all);
    // Argument zero is no help here, so the match has to come from the executable's path.
    pid_t pid = startSleeper(daemon.string(), "renamed");
    EXPECT_EQ(sentrel::findDaemonProcess(daemon.string(), ::getuid()), pid);
    stop(pid);
}
