#include "Platform/linux/DispatchThreads.h"

#include "Platform/ThreadName.h"

namespace platform::dispatch::detail {

ThreadPool::ThreadPool(std::string name, unsigned maxThreads, std::chrono::milliseconds idleLimit)
    : name_(std::move(name)), maxThreads_(maxThreads), idleLimit_(idleLimit) {}

ThreadPool::~ThreadPool() {
    std::vector<std::thread> all;
    {
        std::lock_guard lock(m_);
        stopping_ = true;
        cv_.notify_all();
        for (auto& [id, thread] : workers_) all.push_back(std::move(thread));
        workers_.clear();
        for (auto& thread : ended_) all.push_back(std::move(thread));
        ended_.clear();
    }
    for (auto& thread : all) thread.join();
}

void ThreadPool::async(Block block) {
    joinEnded();
    std::lock_guard lock(m_);
    pending_.push_back(std::move(block));
    // A thread that has been notified but has not woken yet still counts as idle, so each
    // waiting block needs an idle thread of its own; otherwise two blocks submitted back
    // to back share one thread and blocks that wait on each other stall.
    // Once stopping, the threads still there drain what comes; no new one is started.
    if (!stopping_ && pending_.size() > idle_ && threads_ < maxThreads_) {
        ++threads_;
        // It starts by taking the lock, so it finds itself in workers_.
        std::thread thread([this] { work(); });
        const auto id = thread.get_id();
        workers_.emplace(id, std::move(thread));
    } else {
        cv_.notify_one();
    }
}

void ThreadPool::joinEnded() {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(m_);
        ended.swap(ended_);
    }
    // Each has only to return: it left with the lock released.
    for (auto& thread : ended) thread.join();
}

void ThreadPool::work() {
    nameThisThread(name_.c_str());
    std::unique_lock lock(m_);
    for (;;) {
        ++idle_;
        const bool woke =
            cv_.wait_for(lock, idleLimit_, [this] { return stopping_ || !pending_.empty(); });
        --idle_;
        if (pending_.empty()) {
            if (!woke || stopping_) break;
            continue;
        }
        Block b = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        b();
        b = nullptr;  // what the block held goes before the lock is taken again
        lock.lock();
    }
    --threads_;
    // Idle: hand this thread to the next caller to join. Stopping: the destructor has it.
    if (auto it = workers_.find(std::this_thread::get_id()); it != workers_.end()) {
        ended_.push_back(std::move(it->second));
        workers_.erase(it);
    }
}

Timer::Timer(std::string name) : name_(std::move(name)), thread_([this] { run(); }) {}

Timer::~Timer() {
    {
        std::lock_guard lock(m_);
        stopping_ = true;
        cv_.notify_all();
    }
    thread_.join();
}

void Timer::schedule(std::chrono::steady_clock::time_point due, Queue* queue, Block block) {
    std::lock_guard lock(m_);
    entries_.emplace(due, Entry{queue, std::move(block)});
    cv_.notify_one();
}

void Timer::run() {
    nameThisThread(name_.c_str());
    std::unique_lock lock(m_);
    while (!stopping_) {
        if (entries_.empty()) {
            cv_.wait(lock);
            continue;
        }
        auto first = entries_.begin();
        if (first->first > std::chrono::steady_clock::now()) {
            cv_.wait_until(lock, first->first);
            continue;
        }
        Entry e = std::move(first->second);
        entries_.erase(first);
        lock.unlock();
        e.queue->async(std::move(e.block));
        lock.lock();
    }
}

}  // namespace platform::dispatch::detail
