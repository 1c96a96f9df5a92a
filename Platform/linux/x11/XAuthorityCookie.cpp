// The MIT-MAGIC-COOKIE-1 for a display from an X authority file (libXau). Only the frontmost
// helper links this, as the user it runs as; the service never reads a user's cookie.

#include <X11/Xauth.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "Platform/FileIO.h"
#include "Platform/Frontmost.h"

namespace platform {

namespace {

constexpr const char* kCookieName = "MIT-MAGIC-COOKIE-1";
constexpr std::size_t kMaxAuthorityBytes = 1024 * 1024;

// ":0", ":0.0", "unix:1", "host:10.0" -> "0", "0", "1", "10".
std::string displayNumber(const std::string& display) {
    auto colon = display.rfind(':');
    if (colon == std::string::npos) return {};
    std::string rest = display.substr(colon + 1);
    return rest.substr(0, rest.find('.'));
}

// File access as another user on this thread only, undone on leaving the scope.
class FileRightsOf {
  public:
    explicit FileRightsOf(std::optional<uid_t> uid) {
        if (!uid || ::geteuid() != 0) return;
        previous_ = static_cast<uid_t>(::setfsuid(*uid));
        active_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == *uid;
    }
    ~FileRightsOf() {
        if (previous_) ::setfsuid(*previous_);
    }
    FileRightsOf(const FileRightsOf&) = delete;
    FileRightsOf& operator=(const FileRightsOf&) = delete;
    // False when an owner was asked for and the switch did not take (then read nothing).
    bool ok(std::optional<uid_t> uid) const { return !uid || ::geteuid() != 0 || active_; }

  private:
    std::optional<uid_t> previous_;
    bool active_ = false;
};

}  // namespace

std::vector<char> readXAuthorityCookie(const std::string& file, const std::string& display,
                                       std::optional<uid_t> owner) {
    std::vector<char> cookie;
    UniqueFd fd;
    {
        FileRightsOf rights(owner);
        if (!rights.ok(owner)) return cookie;
        fd = openFileNoFollow(file);
    }
    auto bytes =
        fd ? readChecked(fd.get(), {kMaxAuthorityBytes, owner, false, false}) : std::nullopt;
    if (!bytes || bytes->empty()) return cookie;
    FILE* in = ::fmemopen(bytes->data(), bytes->size(), "rb");
    if (!in) return cookie;
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string number = displayNumber(display);

    int best = 0;  // 3: this host, 2: any host, 1: another local host
    while (Xauth* entry = XauReadAuth(in)) {
        const std::string name(entry->name, entry->name_length);
        const std::string entryNumber(entry->number, entry->number_length);
        const std::string address(entry->address, entry->address_length);
        int rank = 0;
        if (name == kCookieName && entryNumber == number) {
            if (entry->family == FamilyLocal && address == host) {
                rank = 3;
            } else if (entry->family == FamilyWild) {
                rank = 2;
            } else if (entry->family == FamilyLocal) {
                rank = 1;
            }
        }
        if (rank > best) {
            best = rank;
            cookie.assign(entry->data, entry->data + entry->data_length);
        }
        XauDisposeAuth(entry);
    }
    std::fclose(in);
    return cookie;
}

}  // namespace platform
