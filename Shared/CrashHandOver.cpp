#include "Shared/CrashHandOver.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "Platform/Task.h"
#include "Platform/UniqueFd.h"

extern char** environ;

namespace sentrel::crash {

namespace {

using platform::UniqueFd;

struct FaultMessage {
    int signo;
    std::uintptr_t rip;
};

// The signal handler's view of each channel: a plain descriptor number, read without a lock.
std::atomic<int> gRecordChannel{-1};
std::atomic<int> gLauncherChannel{-1};

bool sendAll(int fd, const void* data, std::size_t size) noexcept {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL: a reader that has gone must not end the process with SIGPIPE.
        ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Owns the hand-over thread for the life of the process; at exit it closes the channel,
// which ends the thread, and joins it.
class RecordThread {
  public:
    static RecordThread& shared() {
        static RecordThread thread;
        return thread;
    }

    void setHandler(std::function<void(int, std::uintptr_t)> onFault) {
        std::lock_guard lock(mutex_);
        onFault_ = std::move(onFault);
        if (thread_.joinable()) return;
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        writeEnd_.reset(ends[0]);
        UniqueFd readEnd(ends[1]);
        thread_ = std::thread([this, in = std::move(readEnd)] { run(in.get()); });
        gRecordChannel.store(writeEnd_.get());
    }

    ~RecordThread() {
        gRecordChannel.store(-1);
        if (writeEnd_) ::shutdown(writeEnd_.get(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }

  private:
    RecordThread() = default;

    void run(int in) {
        for (;;) {
            FaultMessage message{};
            std::size_t got = 0;
            while (got < sizeof message) {
                ssize_t n =
                    ::read(in, reinterpret_cast<char*>(&message) + got, sizeof message - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                got += static_cast<std::size_t>(n);
            }
            std::function<void(int, std::uintptr_t)> onFault;
            {
                std::lock_guard lock(mutex_);
                onFault = onFault_;
            }
            if (onFault) onFault(message.signo, message.rip);
        }
    }

    std::mutex mutex_;
    std::function<void(int, std::uintptr_t)> onFault_;
    UniqueFd writeEnd_;
    std::thread thread_;
};

// The waiting process and what it will run, kept for the life of the process.
struct Launcher {
    UniqueFd channel;
    pid_t pid = -1;
    std::vector<std::string> storage;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

std::mutex gLauncherMutex;
Launcher* gLauncher = nullptr;

constexpr int kHandledSignals[] = {SIGILL, SIGSEGV, SIGBUS, SIGABRT, SIGTRAP, SIGFPE};

// The forked child. The parent's other threads may have held any lock at the fork, so only
// async-signal-safe calls are made here until the program replaces this image.
[[noreturn]] void waitThenRun(int in, const Launcher& launcher) noexcept {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int signo : kHandledSignals) ::sigaction(signo, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Not the installer's name: its own "pkill Sentrel" spares only its ancestors.
    ::prctl(PR_SET_NAME, "crash-handover", 0, 0, 0);
    ::setsid();

    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull >= 0) {
        for (int fd = 0; fd < 3; ++fd) ::dup2(devNull, fd);
    }
    // Keep the channel as descriptor 3 and nothing of the parent's beyond it.
    if (in != 3 && ::dup2(in, 3) < 0) ::_exit(0);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::close_range(4, ~0U, 0);

    char byte = 0;
    ssize_t n;
    while ((n = ::read(3, &byte, 1)) < 0 && errno == EINTR) {
    }
    // End of file: the parent ended without a fault.
    if (n != 1) ::_exit(0);
    ::execve(launcher.argv[0], launcher.argv.data(),
             launcher.envp.empty() ? environ : launcher.envp.data());
    ::_exit(127);
}

void endLauncher(Launcher* launcher) {
    if (!launcher) return;
    const pid_t pid = launcher->pid;
    launcher->channel.reset();  // end of file: it leaves at once
    if (pid > 0) platform::waitOrKill(pid, std::chrono::seconds(1));
    delete launcher;
}

}  // namespace

void RecordHandOver::start(std::function<void(int signo, std::uintptr_t rip)> onFault) {
    RecordThread::shared().setHandler(std::move(onFault));
}

bool RecordHandOver::send(int signo, std::uintptr_t rip) noexcept {
    const int fd = gRecordChannel.load();
    if (fd < 0) return false;
    const FaultMessage message{signo, rip};
    return sendAll(fd, &message, sizeof message);
}

void PreparedLauncher::prepare(const std::optional<PreparedCommand>& command) {
    std::lock_guard lock(gLauncherMutex);
    gLauncherChannel.store(-1);
    endLauncher(std::exchange(gLauncher, nullptr));
    if (!command || command->program.empty()) return;

    auto* launcher = new Launcher;
    // Every string is in place before the pointers to them are taken.
    launcher->storage.push_back(command->program);
    for (const auto& argument : command->arguments) launcher->storage.push_back(argument);
    const std::size_t argumentCount = launcher->storage.size();
    if (command->environment) {
        for (const auto& entry : *command->environment) launcher->storage.push_back(entry);
    }
    for (std::size_t i = 0; i < launcher->storage.size(); ++i) {
        (i < argumentCount ? launcher->argv : launcher->envp)
            .push_back(launcher->storage[i].data());
    }
    launcher->argv.push_back(nullptr);
    if (command->environment) launcher->envp.push_back(nullptr);

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        delete launcher;
        return;
    }
    UniqueFd parentEnd(ends[0]);
    UniqueFd childEnd(ends[1]);
    const pid_t pid = ::fork();
    if (pid == 0) waitThenRun(childEnd.get(), *launcher);
    if (pid < 0) {
        delete launcher;
        return;
    }
    launcher->pid = pid;
    launcher->channel = std::move(parentEnd);
    gLauncher = launcher;
    gLauncherChannel.store(launcher->channel.get());
}

bool PreparedLauncher::launch() noexcept {
    const int fd = gLauncherChannel.load();
    if (fd < 0) return false;
    const char go = 1;
    return sendAll(fd, &go, 1);
}

}  // namespace sentrel::crash
