// The signature-check helper: checks one code signature with no privileges and nothing of the
// system's but the three descriptors the service hands it (the executable, its signature and
// the anchor file). Its argument is the requirement; its exit status, the result.

#include <unistd.h>

#include <cstdio>

#include "Platform/Privileges.h"
#include "Platform/SignatureCheck.h"

namespace {

using platform::security::Status;

// Debian's "nobody" and "nogroup", fixed numbers that own nothing.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// The parser reads what a user may have written: it runs as nobody, and can never regain
// anything through an exec.
bool dropPrivileges() {
    const bool root = ::geteuid() == 0 || ::getuid() == 0;
    return root ? platform::becomeForGood(kNobody, kNoGroup, {}) : platform::forbidNewPrivileges();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr,
                     "usage: %s REQUIREMENT, with the executable, its signature and the anchor "
                     "file open on descriptors %d, %d and %d\n",
                     argv[0], platform::security::kCheckedExecutableFd,
                     platform::security::kCheckedSignatureFd, platform::security::kCheckedAnchorFd);
        return static_cast<int>(Status::CheckFailed);
    }
    // Nothing else the service may have left open.
    ::close_range(platform::security::kCheckedAnchorFd + 1, ~0U, 0);
    if (!dropPrivileges()) return static_cast<int>(Status::CheckFailed);
    platform::security::initializeWithoutConfiguration();
    return static_cast<int>(platform::security::validateFile(
        platform::security::kCheckedExecutableFd, platform::security::kCheckedSignatureFd, argv[1],
        platform::security::kCheckedAnchorFd));
}
