#pragma once
// The set-user-id service takes nothing from whoever started it: no environment, no
// arguments. It acts for its real user, whose home comes from the password database.

#include <optional>
#include <string>
#include <vector>

#include "Platform/Users.h"

namespace sentrel::service {

// The only environment the service and its child programs get.
const std::vector<std::string>& fixedEnvironment();

// Drops every inherited variable and sets fixedEnvironment(). Call first, before any thread.
void clearEnvironment();

// Closes every descriptor inherited beyond the standard three and points those at /dev/null:
// the service writes only to the system log, and must neither use its starter's files nor
// hold its terminal or pipes open.
void detachInheritedFiles();

// The account of the real user id; nullopt when the password database has none.
std::optional<platform::Account> realUser();

}  // namespace sentrel::service
