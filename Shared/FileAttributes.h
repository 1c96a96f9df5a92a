#pragma once
// Owner and permission changes on a file or a whole tree. They never follow a symbolic
// link: a link is changed as a link (owner) or left alone (mode), never its target, and a
// linked folder is never descended into.

#include <sys/types.h>

#include <string>

namespace sentrel {

// Note the order: the group id comes before the user id.
bool setFileOwner(const std::string& path, gid_t groupID, uid_t ownerID, bool recursive);
bool setFilePermissions(const std::string& path, mode_t mode, bool recursive);

}  // namespace sentrel
