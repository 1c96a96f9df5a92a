#pragma once
// System-log lines sent to /dev/log, read back from a datagram socket bound there. Only
// inside the private test namespace (tests/support/private-namespace.sh): /dev becomes a
// tmpfs that holds binds of the real nodes, plus the socket.

#include <chrono>
#include <string>
#include <vector>

namespace sentrel::test {

class SyslogCapture {
  public:
    SyslogCapture();
    ~SyslogCapture();
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Every line received so far.
    std::vector<std::string> lines();
    // Waits until a line contains the text; false when the time runs out.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout);
    // How many lines received so far contain the text.
    int count(const std::string& text);
    // Forgets the lines received so far.
    void clear();

  private:
    bool setUp();
    void drain(std::chrono::milliseconds wait);
    int fd_ = -1;
    std::string error_;
    std::vector<std::string> lines_;
};

}  // namespace sentrel::test
