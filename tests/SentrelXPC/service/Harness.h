#pragma once
// Real processes for the service tests: a throw-away account, programs run as that account,
// bundles assembled in a temporary folder, and signing with the tests' identities.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AuditToken.h"

namespace sentrel::test {

// An account made with useradd for one test program, removed again at the end.
class TestAccount {
  public:
    // nullopt when accounts cannot be made (not root, no useradd).
    static std::optional<TestAccount> create(const std::filesystem::path& home);
    TestAccount(TestAccount&& other) noexcept;
    ~TestAccount();
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::filesystem::path& home() const { return home_; }

  private:
    TestAccount() = default;
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::filesystem::path home_;
};

struct RunResult {
    int exitStatus = -1;  // the wait status
    std::string output;   // standard output
};

// Runs a program as uid/gid (real and effective), with exactly `environment`, waits for it.
RunResult runAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv,
                const std::vector<std::string>& environment = {});
// Starts it the same way without waiting; returns the pid.
pid_t startAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv,
              const std::vector<std::string>& environment = {});

// Identities in the tests' signing folder: "expected", "other", "paren", "stranger".
void sign(const std::filesystem::path& executable, const std::string& identity);
// The trusted anchor of the tests, and the one nobody trusts.
std::filesystem::path trustedAnchor();
std::filesystem::path strangerAnchor();

// Makes <folder>/<name>.app holding a copy of the executable (root-owned, mode 0755), signed
// with the identity unless it is empty. Returns the copied executable's path.
std::filesystem::path makeAppBundle(const std::filesystem::path& folder, const std::string& name,
                                    const std::filesystem::path& executable,
                                    const std::string& identity);

// Every running process whose executable is that path.
std::vector<pid_t> processesRunning(const std::filesystem::path& executable);

// A token for a process, as the listener would make one.
platform::AuditToken tokenFor(pid_t pid);

}  // namespace sentrel::test
