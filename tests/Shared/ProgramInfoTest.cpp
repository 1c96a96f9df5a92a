// Asking a program what it is answers and ends: no start, no window, no elevation.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "Platform/Task.h"
#include "Platform/UniqueFd.h"
#include "Shared/BuildSettings.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Program {
    const char* executable;
    const char* name;
};

const Program kPrograms[] = {
    {SENTREL_AGENT_EXE, "Sentrel Helper"},
    {SENTREL_PREFERENCES_EXE, "Sentrel"},
    {SENTREL_INSTALLER_EXE, "Sentrel-Installer"},
};

struct RunResult {
    std::optional<int> status;  // nullopt: still running after the deadline (then killed)
    std::string output;
};

RunResult run(const std::string& executable, const std::string& option, const fs::path& dir) {
    const fs::path out = dir / "out";
    platform::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::SpawnOptions options;
    options.reap = false;
    options.passFds = {{fd.get(), 1}};
    // A display and a runtime folder it could use, were it to start anyway.
    options.environment =
        std::vector<std::string>{"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen",
                                 "XDG_RUNTIME_DIR=" + dir.string(), "HOME=" + dir.string()};
    auto child = platform::spawnProgram(executable, {option}, options);
    EXPECT_TRUE(child.launched) << executable;
    RunResult result;
    result.status = platform::waitOrKill(child.pid, 10s);
    result.output = sentrel::test::readFile(out);
    return result;
}

}  // namespace

TEST(ProgramInfo, HelpAndVersionAnswerAndEndWithoutStartingAnything) {
    for (const auto& program : kPrograms) {
        for (const char* option : {"--help", "--version"}) {
            SCOPED_TRACE(std::string(program.name) + " " + option);
            sentrel::test::TempDir dir;
            RunResult r = run(program.executable, option, dir.path());
            ASSERT_TRUE(r.status) << "still running: it started instead of answering";
            EXPECT_TRUE(WIFEXITED(*r.status) && WEXITSTATUS(*r.status) == 0) << *r.status;
            const std::string first =
                std::string(program.name) + " " + sentrel::settings::kProductVersion + "\n";
            EXPECT_EQ(r.output.rfind(first, 0), 0u) << r.output;
            if (std::string(option) == "--help")
                EXPECT_NE(r.output.find("usage:"), std::string::npos) << r.output;
            else
                EXPECT_EQ(r.output, first);
            // The agent takes its lock in the runtime folder first thing when it starts.
            EXPECT_FALSE(fs::exists(dir.path() / "sentrel-helper.lock"));
        }
    }
}
