// sentrel-frontmost <uid> <display>: prints the process id of the display's active window
// (_NET_WM_PID), 0 when there is none. The service starts it as root; it becomes that user
// before it touches anything of theirs, finds their X authority file itself and talks to their
// display as them. The service bounds its run and reads at most one short line.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Frontmost.h"
#include "Platform/Privileges.h"
#include "Platform/SessionDisplay.h"
#include "Platform/Users.h"

namespace {

constexpr int kUsage = 64;
constexpr std::size_t kMaxDisplayLength = 255;

int usage() {
    std::fprintf(stderr, "usage: sentrel-frontmost <uid> <display>\n");
    return kUsage;
}

// Digits only, the whole text.
std::optional<uid_t> parseUid(std::string_view text) {
    uid_t value = 0;
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != text.npos)
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == uid_t(-1))
        return std::nullopt;
    return value;
}

// ":0", "unix:1.0", "host:10": printable, with a display number after the last colon.
bool plausibleDisplay(std::string_view display) {
    if (display.empty() || display.size() > kMaxDisplayLength) return false;
    for (const char c : display)
        if (c <= ' ' || c > '~') return false;
    const std::size_t colon = display.rfind(':');
    return colon != std::string_view::npos && colon + 1 < display.size();
}

// For good: the user's ids, their primary group alone, and no way back through an exec.
bool becomeUser(const platform::Account& account) {
    return platform::becomeForGood(account.uid, account.gid, {account.gid});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage();
    const auto uid = parseUid(argv[1]);
    if (!uid || !plausibleDisplay(argv[2])) return usage();
    // Nothing the service may have left open.
    ::close_range(3, ~0U, 0);

    const auto account = platform::accountForUid(*uid);
    if (!account) {
        std::fprintf(stderr, "sentrel-frontmost: no account for uid %u\n", *uid);
        return 1;
    }
    if (!becomeUser(*account)) {
        std::fprintf(stderr, "sentrel-frontmost: cannot become uid %u\n", *uid);
        return 1;
    }
    const std::string runtime = "/run/user/" + std::to_string(account->uid);
    const platform::DisplayAccess access{
        argv[2], platform::findXAuthority(account->uid, runtime, account->home), account->uid};
    std::printf("%d\n", static_cast<int>(platform::frontmostProcess(access)));
    return std::fflush(stdout) == 0 ? 0 : 1;
}
