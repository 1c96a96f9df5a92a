#pragma once
// Runs the main queue on a thread of its own for the length of a test, so code that insists on
// the main thread can be driven from the test's thread.

#include <functional>
#include <thread>

namespace sentrel::test {

class MainLoopThread {
  public:
    MainLoopThread();
    ~MainLoopThread();  // lets queued blocks finish, then stops the loop
    MainLoopThread(const MainLoopThread&) = delete;
    MainLoopThread& operator=(const MainLoopThread&) = delete;

    // Runs f on the main queue and waits for it.
    void sync(const std::function<void()>& f);
    // Waits until every block queued on the main queue so far has run.
    void drain() {
        sync([] {});
    }

  private:
    std::thread thread_;
};

}  // namespace sentrel::test
