#pragma once
// Collects the exits of children nobody waits for, all on one thread: it watches each child's
// pidfd and a wake-up descriptor, so its owner can stop and join it at any time.

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/UniqueFd.h"

namespace platform::detail {

class ChildReaper {
  public:
    // The name is the thread's (at most 15 characters).
    explicit ChildReaper(std::string name);
    // Stops and joins the thread; children still running are left unreaped.
    ~ChildReaper();
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // Collects the child whenever it exits.
    void reap(pid_t pid);

  private:
    struct Child {
        pid_t pid;
        UniqueFd pidfd;  // invalid on a kernel without pidfds: asked every second instead
    };
    void run();
    void wake();
    // Removes the children that have ended; callers hold m_.
    void collect(const std::vector<pid_t>& ready);

    const std::string name_;
    UniqueFd wake_;
    std::mutex m_;
    std::vector<Child> children_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace platform::detail
