#pragma once
// What installer tests share: a private /Applications, a real test account at the console,
// a fixture product bundle whose agent records its runs, and the error lines logged.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ConsoleSessionFixture.h"
#include "tests/support/TempDir.h"

namespace sentrel::test {

// Builds Sentrel.app in `parent` with the fixture agent as "Sentrel Helper" and a service
// bundle; `version` nullopt leaves CFBundleVersion out.
std::filesystem::path makeProductBundle(const std::filesystem::path& parent,
                                        const std::optional<std::string>& version = "1.1.0",
                                        bool withService = true);

bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// Process ids of running (not zombie) processes whose executable is `path`.
std::vector<pid_t> runningProcesses(const std::filesystem::path& path);

struct FileFacts {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;  // permission and set-id bits
};
std::optional<FileFacts> factsOf(const std::filesystem::path& path);

class InstallerSandbox : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs of the fixture agent so far, e.g. {"-install uid=0", "start uid=0"}.
    std::vector<std::string> agentRuns() const;
    std::vector<std::string> errors() const;
    bool logged(const std::string& message) const;
    std::filesystem::path appSupport() const;
    std::filesystem::path makerFolder() const { return appSupport().parent_path(); }

    static std::filesystem::path installed() { return "/Applications/Sentrel.app"; }
    static std::filesystem::path installedAgent();

    TempDir temp_;
    std::unique_ptr<ConsoleSessionFixture> console_;
    TestAccount account_;
    std::filesystem::path source_;
    std::filesystem::path agentLog_;

  private:
    mutable std::mutex m_;
    std::vector<std::string> errors_;
};

}  // namespace sentrel::test
