#pragma once
// A forked child that holds chosen descriptors (and whatever its setup maps) and then sleeps,
// so tests can build known sets of shared kernel objects between real processes.

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <vector>

namespace sentrel::test {

class HolderProcess {
  public:
    // Forks; the child closes every descriptor but `keep` (standard input and output become
    // /dev/null, so it shares no pipe with the test runner), runs setup, and sleeps until it
    // is killed. Returns once setup has finished.
    HolderProcess(std::vector<int> keep, std::function<void()> setup = {});
    ~HolderProcess();  // SIGKILL and reap
    HolderProcess(const HolderProcess&) = delete;
    HolderProcess& operator=(const HolderProcess&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

}  // namespace sentrel::test
