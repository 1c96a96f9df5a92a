/*
 * Keeps the process's syslog sink pointed at the capture for its lifetime, recording each message
 * with its priority; destruction sets an empty sink, not the previous one.
 */
#include "tests/support/MonitorRecorders.h"

#include "Shared/Logging.h"

namespace sentrel::test {

LogCapture::LogCapture() {
    setSyslogSink([this](int priority, const std::string&, const std::string& message) {
        add({priority, message});
    });
}

LogCapture::~LogCapture() {
    setSyslogSink({});
}

std::vector<std::string> LogCapture::at(int priority) const {
    std::vector<std::string> lines;
    for (auto& [p, message] : items())
        if (p == priority) lines.push_back(message);
    return lines;
}

}  // namespace sentrel::test
