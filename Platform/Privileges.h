#pragma once
// Giving up root in a helper that root starts, before it reads anything it does not trust.

#include <sys/types.h>

#include <vector>

namespace platform {

// For good: `groups` as the supplementary groups, then `gid` and `uid` as real, effective and
// saved ids, checked, so that neither setuid(0) nor an exec brings root back; then no new
// privileges. A process that is not root must already run as `uid`. False when a step failed.
bool becomeForGood(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);

// No exec of this process or its children gains privileges (set-user-id bits, capabilities).
bool forbidNewPrivileges();

}  // namespace platform
