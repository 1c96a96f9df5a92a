#pragma once
// The threads behind the queues: a pool that grows with its waiting blocks and lets idle
// threads go, and one timer thread that hands delayed blocks to their queue. Each owns its
// threads and joins them when destroyed; the process-wide ones live until the process ends.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Platform/Dispatch.h"

namespace platform::dispatch::detail {

class ThreadPool final : public Queue {
  public:
    // The name is the threads' (at most 15 characters).
    ThreadPool(std::string name, unsigned maxThreads,
               std::chrono::milliseconds idleLimit = std::chrono::seconds(10));
    // Runs what is still waiting, then joins every thread. Never call it from a pool thread.
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void async(Block block) override;

  private:
    void work();
    void joinEnded();

    const std::string name_;
    const unsigned maxThreads_;
    const std::chrono::milliseconds idleLimit_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Block> pending_;
    unsigned threads_ = 0, idle_ = 0;
    bool stopping_ = false;
    std::unordered_map<std::thread::id, std::thread> workers_;
    // Threads that left when idle; the next caller joins them.
    std::vector<std::thread> ended_;
};

class Timer {
  public:
    explicit Timer(std::string name);
    // Drops the blocks not yet due and joins the thread.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void schedule(std::chrono::steady_clock::time_point due, Queue* queue, Block block);

  private:
    struct Entry {
        Queue* queue;
        Block block;
    };
    void run();

    std::mutex m_;
    std::condition_variable cv_;
    std::multimap<std::chrono::steady_clock::time_point, Entry> entries_;
    bool stopping_ = false;
    const std::string name_;
    std::thread thread_;
};

}  // namespace platform::dispatch::detail
