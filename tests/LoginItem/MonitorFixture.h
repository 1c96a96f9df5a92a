#pragma once
// A monitor wired to the media and service doubles, its records and alerts collected, the
// main queue running on a thread of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "LoginItem/AVMonitor.h"
#include "tests/support/MainLoopThread.h"
#include "tests/support/MediaDouble.h"
#include "tests/support/MonitorRecorders.h"
#include "tests/support/ServiceDouble.h"
#include "tests/support/TempDir.h"

namespace sentrel::test {

using platform::media::MediaType;
using namespace std::chrono_literals;

// Polls a condition for up to the timeout.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class MonitorFixture : public ::testing::Test {
  protected:
    static constexpr platform::media::ObjectID kCamera = 0x10000;
    static constexpr platform::media::ObjectID kMic = 0x20000;

    MonitorFixture() { settings.homeFolder = home.path(); }

    void TearDown() override {
        if (monitor) {
            // Let a running handler finish before the doubles go.
            monitor->waitForHandlers();
            monitor.reset();
        }
        mainLoop.drain();
    }

    void addBuiltInDevices() {
        camera = media->addDevice(MediaType::Video, "FaceTime HD Camera", "Apple Inc.", kCamera);
        mic = media->addDevice(MediaType::Audio, "Built-in Microphone", "Apple Inc.", kMic, "imic");
    }

    // The alert sink keeps activation alerts in the monitor's bookkeeping, as the alert code
    // does, so deactivations have something to follow.
    void makeMonitor(ServiceConnectionFactory factory = {}) {
        monitor = AVMonitor::create(media, factory ? factory : service->factory(), settings);
        monitor->setStatusMenu(menu);
        monitor->setAlertSink(alerts);
        std::weak_ptr<AVMonitor> weak = monitor;
        alerts->onAlert = [weak](const ActivationEventPtr& event) {
            auto self = weak.lock();
            if (self && event->status == 1)
                self->alertBookkeeping().activationAlerts
                    ["alert-" + std::to_string(self->alertBookkeeping().activationAlerts.size())] =
                    event;
        };
    }

    bool start() {
        bool result = false;
        mainLoop.sync([&] { result = monitor->monitor(); });
        return result;
    }

    // Waits for the call to appear in the service's record.
    bool serviceGot(const std::string& call, std::chrono::milliseconds timeout = 5000ms) {
        return eventually(
            [&] {
                auto calls = service->calls();
                return std::find(calls.begin(), calls.end(), call) != calls.end();
            },
            timeout);
    }

    LogCapture logs;  // first in, last out: threads may log until the monitor is gone
    TempDir home;
    MainLoopThread mainLoop;
    std::shared_ptr<MediaDouble> media = std::make_shared<MediaDouble>();
    std::shared_ptr<ServiceDouble> service = ServiceDouble::create();
    std::shared_ptr<AlertRecorder> alerts = std::make_shared<AlertRecorder>();
    std::shared_ptr<MenuRecorder> menu = std::make_shared<MenuRecorder>();
    std::shared_ptr<FakeCaptureDevice> camera, mic;
    AVMonitor::Settings settings;
    std::shared_ptr<AVMonitor> monitor;
};

}  // namespace sentrel::test
