/*
 * Looks up one account in the system's user database by id or by name; both public functions wrap
 * a reentrant libc call for the shared helper, which turns an error or a missing entry into
 * nullopt.
 */
#include "Platform/Users.h"

#include <pwd.h>

#include <vector>

namespace platform {

namespace {

template <typename Lookup>
std::optional<Account> lookup(Lookup&& call) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (call(&pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    // The strings found points to live in buf, so they are copied before it goes.
    return Account{found->pw_name ? found->pw_name : "", found->pw_uid, found->pw_gid,
                   found->pw_dir ? found->pw_dir : ""};
}

}  // namespace

std::optional<Account> accountForUid(uid_t uid) {
    return lookup([uid](passwd* pw, char* b, std::size_t n, passwd** r) {
        return getpwuid_r(uid, pw, b, n, r);
    });
}

std::optional<Account> accountForName(const std::string& name) {
    return lookup([&](passwd* pw, char* b, std::size_t n, passwd** r) {
        return getpwnam_r(name.c_str(), pw, b, n, r);
    });
}

}  // namespace platform
