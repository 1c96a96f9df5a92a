/*
 * Cuts a privileged process off from what its starter handed it: inherited variables give way to a
 * fixed set, inherited descriptors are closed, and the account is looked up by the real user id,
 * not the effective one.
 */
#include "SentrelXPC/ServiceEnvironment.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "Platform/UniqueFd.h"

namespace sentrel::service {

const std::vector<std::string>& fixedEnvironment() {
    static const std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
    return env;
}

void clearEnvironment() {
    ::clearenv();
    for (const auto& entry : fixedEnvironment()) {
        // Only the first '=' splits the entry, so a value may itself contain one.
        const auto eq = entry.find('=');
        ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
}

void detachInheritedFiles() {
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    platform::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return;
    for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null.get(), target);
    // Opened as one of the three (one was closed): it stays as that one.
    if (null.get() <= STDERR_FILENO) null.release();
}

std::optional<platform::Account> realUser() {
    return platform::accountForUid(::getuid());
}

}  // namespace sentrel::service
