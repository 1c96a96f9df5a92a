#pragma once
// Queues, semaphores, groups and once-only initialisation.
//
// The main queue runs on the thread that calls runMainLoop() (a loop of our own), unless a
// GUI program hands it to its event loop with setMainQueueDriver(). The global queue is a
// thread pool; serial queues run their blocks one at a time, in order.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform::dispatch {

using Block = std::function<void()>;
using Duration = std::chrono::steady_clock::duration;

class Queue {
  public:
    virtual ~Queue() = default;
    virtual void async(Block block) = 0;
    // Runs the block after the delay, on this queue.
    virtual void after(Duration delay, Block block);
    // Runs the block on this queue and waits until it has run. Calling it on a serial queue
    // from that same queue deadlocks, as it would anywhere.
    void sync(const Block& block);
};

Queue& mainQueue();
Queue& globalQueue();
std::shared_ptr<Queue> makeSerialQueue(std::string label);

// Runs the main queue on the calling thread until stopMainLoop() is called.
void runMainLoop();
void stopMainLoop();
// Hands main-queue blocks to another loop (a GUI event loop); post must be thread-safe.
void setMainQueueDriver(std::function<void(Block)> post);
// The thread that runs (or, with a driver, was marked as running) the main queue.
void markMainThread();
bool isMainThread();

class Semaphore {
  public:
    explicit Semaphore(long value = 0) : value_(value) {}
    void signal();
    void wait();
    // False when the time ran out before a signal came.
    bool waitFor(Duration timeout);

  private:
    std::mutex m_;
    std::condition_variable cv_;
    long value_;
};

class Group {
  public:
    void enter();
    void leave();
    void wait();
    bool waitFor(Duration timeout);
    // Runs the block on the queue once the group is empty.
    void notify(Queue& queue, Block block);

  private:
    std::mutex m_;
    std::condition_variable cv_;
    long count_ = 0;
    std::vector<std::pair<Queue*, Block>> waiters_;
};

using OnceFlag = std::once_flag;
template <typename F>
void once(OnceFlag& flag, F&& f) {
    std::call_once(flag, std::forward<F>(f));
}

}  // namespace platform::dispatch
