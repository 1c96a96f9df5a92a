#pragma once
// Accounts from the password database.

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

std::optional<Account> accountForUid(uid_t uid);
std::optional<Account> accountForName(const std::string& name);

}  // namespace platform
