#pragma once
// Finds the sound and media daemons of the user the service acts for.
//
// On Linux one executable often serves as several daemons through symbolic links (the pulse
// server is a link to the media server), so every such process shows the same executable.
// A daemon is therefore the process that runs the path's resolved executable under the
// path's own name (argument zero), and among several, one of the given user's.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace sentrel {

// While one lives on a thread, the daemon searches made on that thread share one reading of
// every process's executable link (a pass looks for several daemons one after another);
// outside one, each search reads the process table afresh.
class DaemonSearchScope {
  public:
    DaemonSearchScope();
    ~DaemonSearchScope();
    DaemonSearchScope(const DaemonSearchScope&) = delete;
    DaemonSearchScope& operator=(const DaemonSearchScope&) = delete;

  private:
    friend const std::vector<std::pair<pid_t, std::string>>& scopedExecutables();
    DaemonSearchScope* outer_;
    bool read_ = false;
    std::vector<std::pair<pid_t, std::string>> table_;
};

// 0 when none runs. When no process runs it under its own name, a process of the plain
// executable path under another name is taken, unless that name is a link to the same
// executable beside it (the process is then another daemon).
pid_t findDaemonProcess(const std::string& path, uid_t user);

// Whether the process runs the daemon at path, by the same rules: a recorded id stands for the
// daemon only while this holds (ids are reused, and a daemon restarts under a new one).
bool isDaemonProcess(pid_t pid, const std::string& path);

}  // namespace sentrel
