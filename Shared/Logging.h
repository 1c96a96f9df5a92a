#pragma once
// Logging to the system log (syslog) and, for the agent, to an activity log file.

#include <functional>
#include <string>

namespace sentrel {

// Level bit asking for the message to go to the log file too, when it is open.
inline constexpr int LOG_TO_FILE = 0x10;

void logMsg(int level, const std::string& message);
void log2File(const std::string& message);
// ~/paths::kActivityLogFile of the user the process runs as.
std::string logFilePath();
bool initLogging();
void deinitLogging();

// Where system-log lines go; the default calls syslog(priority, "%s: %s", prefix, message).
// Tests replace it to read what was logged.
using SyslogSink =
    std::function<void(int priority, const std::string& prefix, const std::string& message)>;
void setSyslogSink(SyslogSink sink);  // an empty sink restores syslog
// Async-signal-safe form of logMsg(LOG_ERR, message) for the crash handlers: formats into a
// stack buffer and sends one datagram straight to the system log socket, bypassing the sink
// (which may allocate or lock). Messages longer than the buffer are cut.
void logErrorSignalSafe(const char* message) noexcept;
// Overrides the system log socket ("/dev/log") that logErrorSignalSafe sends to (tests only;
// nullptr restores).
void setSyslogSocketForTesting(const char* path);

// Overrides the home folder that logFilePath() uses (tests only; nullptr restores).
void setLogHomeForTesting(const char* home);

}  // namespace sentrel
