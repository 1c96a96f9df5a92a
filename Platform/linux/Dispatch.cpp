// Queues on threads: a main queue run by runMainLoop() or handed to a GUI loop, a global
// thread pool, and serial queues that run one block at a time.

#include "Platform/Dispatch.h"

#include "Platform/linux/DispatchThreads.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

namespace platform::dispatch {

namespace {

using Clock = std::chrono::steady_clock;

// Both live as long as the process: blocks may be pending, and threads busy, at exit.
detail::Timer& sharedTimer() {
    static detail::Timer* t = new detail::Timer("dispatch-timer");
    return *t;
}

// Borrows one pool thread at a time: the first block to arrive starts a drain, and later ones join
// pending_ for that drain to take in order. Instances must be owned by a shared_ptr, since async()
// and after() call shared_from_this(); makeSerialQueue() sees to that.
class SerialQueue final : public Queue, public std::enable_shared_from_this<SerialQueue> {
  public:
    explicit SerialQueue(std::string label) : label_(std::move(label)) {}
    void async(Block block) override {
        std::lock_guard lock(m_);
        pending_.push_back(std::move(block));
        if (!draining_) {
            draining_ = true;
            // The drain holds a reference so the queue outlives its pending blocks.
            auto self = shared_from_this();
            globalQueue().async([self] { self->drain(); });
        }
    }

    void after(Duration delay, Block block) override {
        // Hold the queue until the block is due, so a released queue never dangles.
        auto self = shared_from_this();
        globalQueue().after(delay,
                            [self, b = std::move(block)]() mutable { self->async(std::move(b)); });
    }

  private:
    void drain() {
        for (;;) {
            Block b;
            {
                std::lock_guard lock(m_);
                if (pending_.empty()) {
                    // Cleared under the same lock that found the queue empty. A block added
                    // afterwards sees false and starts a new drain, so none is left behind with no
                    // thread to run it.
                    draining_ = false;
                    return;
                }
                b = std::move(pending_.front());
                pending_.pop_front();
            }
            // Runs with the lock released, so a block may add more work to its own queue.
            b();
        }
    }
    std::string label_;
    std::mutex m_;
    std::deque<Block> pending_;
    bool draining_ = false;
};

// A default id matches no running thread, so isMainThread() is false everywhere until a thread has
// been marked.
std::atomic<std::thread::id> mainThreadId{};

class MainQueue final : public Queue {
  public:
    void async(Block block) override {
        std::function<void(Block)> driver;
        {
            std::lock_guard lock(m_);
            // Copied under the lock but called after it is released, so a driver that comes back
            // into this queue does not deadlock.
            driver = driver_;
            if (!driver) {
                pending_.push_back(std::move(block));
                cv_.notify_one();
                return;
            }
        }
        driver(std::move(block));
    }
    void setDriver(std::function<void(Block)> post) {
        std::deque<Block> backlog;
        {
            std::lock_guard lock(m_);
            driver_ = std::move(post);
            backlog.swap(pending_);
        }
        for (auto& b : backlog) driver_(std::move(b));
    }
    void run() {
        markMainThread();
        std::unique_lock lock(m_);
        stop_ = false;
        while (!stop_) {
            // Checked again after each wake, which covers spurious ones. A stop is seen between
            // blocks, and what is still pending then stays queued for a later run().
            if (pending_.empty()) {
                cv_.wait(lock);
                continue;
            }
            Block b = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            b();
            lock.lock();
        }
    }
    void stop() {
        std::lock_guard lock(m_);
        stop_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Block> pending_;
    std::function<void(Block)> driver_;
    bool stop_ = false;
};

MainQueue& theMainQueue() {
    static MainQueue* q = new MainQueue();
    return *q;
}

}  // namespace

// The timer keeps a bare pointer, so the queue must still exist when the block falls due. The main
// and global queues are never destroyed; SerialQueue overrides this to hold a reference.
void Queue::after(Duration delay, Block block) {
    sharedTimer().schedule(Clock::now() + delay, this, std::move(block));
}

// Capturing by reference works because the caller stays here until the block has run. Never call
// it from a block already on the same serial queue: that drain would be waiting for itself.
void Queue::sync(const Block& block) {
    Semaphore done;
    async([&] {
        block();
        done.signal();
    });
    done.wait();
}

Queue& mainQueue() {
    return theMainQueue();
}

Queue& globalQueue() {
    static detail::ThreadPool* q = [] {
        // The core count may be reported as 0, hence the floor. With 2 cores n is 4 and the limit
        // 64; with 32 cores the limit is 128.
        const unsigned n = std::max(4u, std::thread::hardware_concurrency());
        // Blocks may wait on each other (semaphores), so grow well past the cores.
        return new detail::ThreadPool("dispatch-pool", std::max(64u, n * 4));
    }();
    return *q;
}

std::shared_ptr<Queue> makeSerialQueue(std::string label) {
    return std::make_shared<SerialQueue>(std::move(label));
}

void runMainLoop() {
    theMainQueue().run();
}
void stopMainLoop() {
    theMainQueue().stop();
}
void setMainQueueDriver(std::function<void(Block)> post) {
    theMainQueue().setDriver(std::move(post));
}
void markMainThread() {
    mainThreadId = std::this_thread::get_id();
}
bool isMainThread() {
    return mainThreadId.load() == std::this_thread::get_id();
}

void Semaphore::signal() {
    std::lock_guard lock(m_);
    ++value_;
    cv_.notify_one();
}

void Semaphore::wait() {
    std::unique_lock lock(m_);
    // Signals are counted, so one sent before the wait is not lost.
    cv_.wait(lock, [this] { return value_ > 0; });
    --value_;
}

bool Semaphore::waitFor(Duration timeout) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, timeout, [this] { return value_ > 0; })) return false;
    --value_;
    return true;
}

void Group::enter() {
    std::lock_guard lock(m_);
    ++count_;
}

void Group::leave() {
    std::vector<std::pair<Queue*, Block>> ready;
    {
        std::lock_guard lock(m_);
        // With two entered, the first leave brings the count to 1 and returns; the second releases
        // the waiters. A leave without an enter is held at 0, so it does not upset the next round.
        if (--count_ > 0) return;
        count_ = 0;
        ready.swap(waiters_);
        cv_.notify_all();
    }
    // Posted after unlocking, so these blocks may use the group again. Each queue given to
    // notify() must live until this point.
    for (auto& [q, b] : ready) q->async(std::move(b));
}

void Group::wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return count_ <= 0; });
}

bool Group::waitFor(Duration timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [this] { return count_ <= 0; });
}

void Group::notify(Queue& queue, Block block) {
    {
        std::lock_guard lock(m_);
        // The test and the insertion share one lock, so the last leave() cannot slip between them
        // and miss the block. With nothing entered the block is queued at once.
        if (count_ > 0) {
            waiters_.emplace_back(&queue, std::move(block));
            return;
        }
    }
    queue.async(std::move(block));
}

}  // namespace platform::dispatch
