#pragma once
// Real system state for tests that run as root inside the namespace that
// tests/support/private-namespace.sh makes: tmpfs mounts over system folders, real accounts
// made with useradd (into a private overlay of /etc, with homes on a private /home), and a
// fixture seat0 session that the real sd-login reads. All of it vanishes with the namespace.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace sentrel::test {

// Root, inside the private namespace. Tests that change system paths skip otherwise.
bool inPrivateNamespace();

// Mounts a fresh tmpfs over the folder, made first when missing (a folder made outside a
// mount stays on the machine as an empty mount point).
bool mountTmpfs(const std::filesystem::path& folder, std::string& error,
                const std::string& options = "mode=0755");

struct TestAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::filesystem::path home;
};

// A real account, made with useradd (or the one already made under that name). `home`
// defaults to /home/<name>.
std::optional<TestAccount> createTestAccount(const std::string& name, std::string& error,
                                             std::optional<std::filesystem::path> home = {});

// Removes everything in the account's home (left by an earlier case of the same program),
// so a case starts from a fresh home; false with a reason when something stays.
bool emptyHome(const TestAccount& account, std::string& error);

// The logind state folder /run/systemd, replaced by a tmpfs with a seat0 that has no active
// session until setActiveUser().
class ConsoleSessionFixture {
  public:
    ConsoleSessionFixture();
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Makes `session` the active seat0 session of the account.
    void setActiveUser(const TestAccount& account, const std::string& session = "c1",
                       const std::string& type = "x11",
                       const std::optional<std::string>& display = std::string(":0"));
    // Nobody at the console: seat0 without an active session.
    void clearActiveUser();

  private:
    std::string error_;
};

}  // namespace sentrel::test
