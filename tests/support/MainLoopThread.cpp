#include "tests/support/MainLoopThread.h"

#include "Platform/Dispatch.h"

namespace sentrel::test {

namespace dispatch = platform::dispatch;

MainLoopThread::MainLoopThread() {
    dispatch::Semaphore started;
    thread_ = std::thread([&started] {
        dispatch::mainQueue().async([&started] { started.signal(); });
        dispatch::runMainLoop();
    });
    started.wait();
}

MainLoopThread::~MainLoopThread() {
    dispatch::mainQueue().async([] { dispatch::stopMainLoop(); });
    thread_.join();
}

void MainLoopThread::sync(const std::function<void()>& f) {
    dispatch::mainQueue().sync(f);
}

}  // namespace sentrel::test
