#pragma once
// Stand-ins for the alert code and the status-bar menu that keep what the monitor hands them,
// and a capture of logged lines.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "LoginItem/AlertSink.h"
#include "LoginItem/StatusMenuSink.h"
#include "Platform/Dispatch.h"

namespace sentrel::test {

template <typename T>
class Recorder {
  public:
    void add(T item) {
        std::lock_guard lock(m_);
        items_.push_back(std::move(item));
        cv_.notify_all();
    }
    std::vector<T> items() const {
        std::lock_guard lock(m_);
        return items_;
    }
    std::size_t size() const {
        std::lock_guard lock(m_);
        return items_.size();
    }
    bool waitFor(std::size_t count,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
    }

  private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<T> items_;
};

struct AlertRecorder final : AlertSink, Recorder<ActivationEventPtr> {
    void showAlert(const ActivationEventPtr& event) override {
        onMainThread = onMainThread && platform::dispatch::isMainThread();
        if (onAlert) onAlert(event);
        add(event);
    }
    std::atomic<bool> onMainThread{true};
    // Runs on the main thread for each alert, before it is recorded.
    std::function<void(const ActivationEventPtr&)> onAlert;
};

struct MenuRecorder final : StatusMenuSink, Recorder<std::vector<DeviceStateRecord>> {
    void updateStatusItemMenu(const std::vector<DeviceStateRecord>& records) override {
        add(records);
    }
};

// Captures system-log lines for its lifetime: {priority, message}.
class LogCapture : public Recorder<std::pair<int, std::string>> {
  public:
    LogCapture();
    ~LogCapture();
    // Lines at that priority.
    std::vector<std::string> at(int priority) const;
};

}  // namespace sentrel::test
