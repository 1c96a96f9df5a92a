/*
 * One thread sleeps in poll on an eventfd and the pidfds of the children handed over. Handing one
 * over, or stopping, changes the shared state under the mutex and then writes the eventfd, so the
 * thread wakes and rebuilds its poll set or leaves.
 */
#include "Platform/linux/ChildReaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "Platform/ThreadName.h"

namespace platform::detail {

namespace {

constexpr int kPollWithoutPidfdsMs = 1000;

// True once the child has been collected, or is no child of ours to collect.
bool collected(pid_t pid) {
    pid_t done;
    while ((done = ::waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
    }
    // 0 means still running; the pid, or -1 with ECHILD, means there is nothing left to wait for.
    return done != 0;
}

}  // namespace

// thread_ is declared last, so everything run() uses is built before it starts.
ChildReaper::ChildReaper(std::string name)
    : name_(std::move(name)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] { run(); }) {}

ChildReaper::~ChildReaper() {
    {
        std::lock_guard lock(m_);
        stopping_ = true;
    }
    wake();
    thread_.join();
}

void ChildReaper::reap(pid_t pid) {
    // waitpid takes 0 or a negative pid as a group or any child, and would collect others' exits.
    if (pid <= 0) return;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    {
        std::lock_guard lock(m_);
        children_.push_back({pid, std::move(pidfd)});
    }
    wake();
}

void ChildReaper::wake() {
    const std::uint64_t one = 1;
    // A full counter already wakes the thread.
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void ChildReaper::collect(const std::vector<pid_t>& ready) {
    std::erase_if(children_, [&](const Child& c) {
        const bool due = !c.pidfd || std::find(ready.begin(), ready.end(), c.pid) != ready.end();
        return due && collected(c.pid);
    });
}

void ChildReaper::run() {
    nameThisThread(name_.c_str());
    std::vector<pollfd> fds;
    std::vector<pid_t> pids;
    for (;;) {
        // Without a wake-up descriptor the stop is seen within a second too.
        bool asking = !wake_;
        // Slot 0 is the wake-up descriptor in both lists, so fds[i] and pids[i] belong to the same
        // child.
        fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
        pids.assign(1, 0);
        {
            std::lock_guard lock(m_);
            if (stopping_) return;
            // Only this thread removes children, so the descriptors stay open while it waits.
            for (const Child& c : children_) {
                if (c.pidfd) {
                    fds.push_back({c.pidfd.get(), POLLIN, 0});
                    pids.push_back(c.pid);
                } else {
                    asking = true;
                }
            }
        }
        const int rc = ::poll(fds.data(), fds.size(), asking ? kPollWithoutPidfdsMs : -1);
        // The pause keeps a lasting poll error from spinning the thread.
        if (rc < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            // Reading zeroes the counter; left set, it would make every later poll return at once.
            [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
        }
        std::vector<pid_t> ready;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents) ready.push_back(pids[i]);
        }
        // children_ may have grown during the poll, so the ended ones are matched by pid, not by
        // position.
        std::lock_guard lock(m_);
        collect(ready);
    }
}

}  // namespace platform::detail
