/*
 * Follows log messages to their destinations, each replaced by something the tests can read: a
 * sink that collects system log calls, a temporary home folder for the log file, and a local
 * datagram socket for the signal-safe path. The level decides where a message goes, and the file
 * takes part only between initLogging and deinitLogging. Several messages carry percent
 * directives, to show that text is passed on literally.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <vector>

#include "Shared/Format.h"
#include "Shared/Logging.h"
#include "tests/support/TempDir.h"

namespace sentrel {
namespace {

struct Line {
    int priority;
    std::string text;  // prefix + ": " + message, as syslog gets it
};

class LoggingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setLogHomeForTesting(home.path().c_str());
        setSyslogSink([this](int priority, const std::string& prefix, const std::string& message) {
            // Guards against messages arriving from several threads; the tests read lines without
            // it, after logging from their own thread.
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back({priority, prefix + ": " + message});
        });
    }
    // The sink captures this fixture, so it has to be removed before lines and mutex are
    // destroyed.
    void TearDown() override {
        deinitLogging();
        setSyslogSink(nullptr);
        setLogHomeForTesting(nullptr);
    }
    // Only computes the path. Tests that want a log file create the folder themselves, because
    // initLogging does not.
    std::filesystem::path folder() const {
        return home.path() / "Library/Application Support/Kestrova/Sentrel";
    }
    std::filesystem::path logFile() const { return folder() / "Sentrel.log"; }
    // With process id 42 this gives "SENTREL(42)", or "SENTREL(42) ERROR" for errors.
    std::string prefix(bool error) const {
        return sformat("SENTREL(%d)", static_cast<int>(getpid())) + (error ? " ERROR" : "");
    }

    test::TempDir home;
    std::mutex mutex;
    std::vector<Line> lines;
};

TEST_F(LoggingTest, LogFilePathIsInTheUsersApplicationSupportFolder) {
    EXPECT_EQ(logFilePath(), logFile().string());
}

TEST_F(LoggingTest, EachLevelReachesItsSinksWithTheMessageLiteral) {
    std::filesystem::create_directories(folder());
    ASSERT_TRUE(initLogging());
    // Used as a format string this would read arguments that do not exist, and %n would even write
    // to memory.
    const std::string message = "100% of %d %s %@ %n";
    struct Case {
        int level;
        bool toSyslog;
        int priority;
        bool errorTag;
        bool toFile;
    };
    // LOG_TO_FILE alone bypasses the system log. Combined with a priority it adds the file, and
    // the sink still gets the plain priority without the flag.
    const Case cases[] = {
        {LOG_ERR, true, LOG_ERR, true, false},
        {LOG_DEBUG, true, LOG_DEBUG, false, false},
        {LOG_TO_FILE, false, 0, false, true},
        {LOG_ERR | LOG_TO_FILE, true, LOG_ERR, true, true},
        {LOG_DEBUG | LOG_TO_FILE, true, LOG_DEBUG, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        lines.clear();
        // Emptied while the logger holds it open, so the file has this round's message only. A
        // writer that kept its old offset would leave zero bytes in front, and the pattern below
        // would not match.
        std::filesystem::resize_file(logFile(), 0);
        logMsg(c.level, message);
        if (c.toSyslog) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].priority, c.priority);
            EXPECT_EQ(lines[0].text, prefix(c.errorTag) + ": " + message);
        } else {
            EXPECT_TRUE(lines.empty());
        }
        std::string file = test::readFile(logFile());
        if (c.toFile) {
            static const std::regex form(
                R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) \+0000: (.*)\n$)");
            std::smatch match;
            ASSERT_TRUE(std::regex_match(file, match, form)) << file;
            EXPECT_EQ(match[2].str(), message);  // neither prefix nor tag in the file
            struct tm when {};
            ASSERT_NE(strptime(match[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &when), nullptr);
            // timegm reads the fields as UTC, so a local-time stamp would be off by the zone's
            // offset, far beyond the five seconds allowed. On a machine set to UTC the two look
            // alike.
            EXPECT_LE(std::abs(timegm(&when) - time(nullptr)), 5) << "date is not UTC";
        } else {
            EXPECT_EQ(file, "");
        }
    }
}

TEST_F(LoggingTest, FileLevelsWithTheFileClosedReachOnlyTheSystemLog) {
    std::filesystem::create_directories(folder());
    test::writeFile(logFile(), "kept\n");
    // initLogging has not been called: the first message loses its file half, the second is
    // dropped entirely, which leaves one line.
    logMsg(LOG_DEBUG | LOG_TO_FILE, "debug line");
    logMsg(LOG_TO_FILE, "file only");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, prefix(false) + ": debug line");
    EXPECT_EQ(test::readFile(logFile()), "kept\n");

    // Opening and closing again must neither truncate the file nor leave it writable to later
    // messages.
    ASSERT_TRUE(initLogging());
    deinitLogging();
    logMsg(LOG_DEBUG | LOG_TO_FILE, "after deinit");
    EXPECT_EQ(test::readFile(logFile()), "kept\n");
}

TEST_F(LoggingTest, InitLoggingAppendsToAnExistingFileAndCreatesAMissingOneEmpty) {
    std::filesystem::create_directories(folder());
    ASSERT_TRUE(initLogging());
    EXPECT_TRUE(std::filesystem::exists(logFile()));
    EXPECT_EQ(std::filesystem::file_size(logFile()), 0u);
    logMsg(LOG_DEBUG | LOG_TO_FILE, "first");
    deinitLogging();

    ASSERT_TRUE(initLogging());
    logMsg(LOG_DEBUG | LOG_TO_FILE, "second");
    std::string file = test::readFile(logFile());
    EXPECT_NE(file.find(": first\n"), std::string::npos);
    EXPECT_NE(file.find(": second\n"), std::string::npos);
    // "first" survived the second initLogging, and the new text went after it.
    EXPECT_LT(file.find("first"), file.find("second"));
}

TEST_F(LoggingTest, InitLoggingFailsWithoutTheFolderAndCreatesNothing) {
    EXPECT_FALSE(initLogging());
    // Not even the parent folders were made.
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    EXPECT_EQ(lines[0].text,
              prefix(true) + ": failed to get log file handle to " + logFile().string());
    logMsg(LOG_DEBUG | LOG_TO_FILE, "nothing open");  // still safe
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(SignalSafeLogging, SendsOneSyslogDatagramWithTheErrorPrefix) {
    test::TempDir dir;
    std::string socketPath = (dir / "log").string();
    int server = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct starts zeroed and the last byte is never written, so the path stays terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    // Bound before anything is logged, as a datagram needs an existing receiver.
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    setSyslogSocketForTesting(socketPath.c_str());
    logErrorSignalSafe("fault at 50% %s %@");
    setSyslogSocketForTesting(nullptr);

    char buffer[4096];
    // A local datagram is already queued when the send returns, so there is no need to wait; if
    // none was sent, this fails at once instead of hanging.
    ssize_t n = recv(server, buffer, sizeof buffer, MSG_DONTWAIT);
    close(server);
    ASSERT_GT(n, 0);
    // 11 is the syslog user facility times eight plus the error severity: 1*8 + 3. The doubled
    // percent signs are for sformat and come out single.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
              sformat("<11>%s: SENTREL(%d) ERROR: fault at 50%% %%s %%@",
                      program_invocation_short_name, static_cast<int>(getpid())));
}

}  // namespace
}  // namespace sentrel
