/*
 * Switches a root process to the given user and groups, checks that the change took hold, and
 * forbids new privileges; a process without root must already run as that user.
 */
#include "Platform/Privileges.h"

#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace platform {

bool becomeForGood(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    if (::geteuid() == 0 || ::getuid() == 0) {
        // Groups go first: once setresuid has given up root, setgroups and setresgid would fail.
        if (::setgroups(groups.size(), groups.empty() ? nullptr : groups.data()) != 0 ||
            ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            return false;
        }
        uid_t real, effective, saved;
        if (::getresuid(&real, &effective, &saved) != 0 || real != uid || effective != uid ||
            saved != uid) {
            return false;
        }
        // Root's rights must be gone, not only set aside.
        if (uid != 0 && ::setuid(0) == 0) return false;
    } else if (::getuid() != uid) {
        return false;
    }
    return forbidNewPrivileges();
}

bool forbidNewPrivileges() {
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

}  // namespace platform
