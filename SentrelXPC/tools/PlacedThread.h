#pragma once
// A thread that starts on a core the caller chooses and is then free to move wherever the
// process may run. The kernel starts a new thread on its parent's core and moves it only after
// a while, so a short job meant to run beside a busy parent would first wait for it.

#include <pthread.h>
#include <sched.h>

#include <functional>
#include <vector>

namespace sentrel::signals {

class PlacedThread {
  public:
    // Runs job on a new thread that starts on `core` (anywhere when core < 0). When no thread
    // can be made the job runs here and now, so its work is never lost.
    PlacedThread(int core, std::function<void()> job);
    // Joins the thread.
    ~PlacedThread();
    PlacedThread(const PlacedThread&) = delete;
    PlacedThread& operator=(const PlacedThread&) = delete;

  private:
    static void* run(void* self);

    std::function<void()> job_;
    cpu_set_t allowed_{};  // where the process may run, for the thread to return to
    bool haveAllowed_ = false;
    pthread_t thread_{};
    bool running_ = false;
};

// The cores this process may run on, the calling thread's own core last, so that the first
// ones are where a thread started beside the caller should go.
std::vector<int> coresBesideThisOne();

}  // namespace sentrel::signals
