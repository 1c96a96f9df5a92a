#pragma once
// Where a user's desktop session keeps what a client needs to reach its display: the X
// authority file and the Wayland compositor's socket. Every entry counts only when it is the
// user's own and no link. (The cookie itself is read by Platform/Frontmost.h's reader.)

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

// True when the entry itself (a link is not followed) is of that type (S_IFDIR, S_IFREG,
// S_IFSOCK, ...) and owned by the user.
bool isOwnedEntry(const std::string& path, uid_t uid, mode_t type);

// The compositor's socket "wayland-0" in the user's runtime folder, by its whole path, when it
// is the user's socket.
std::optional<std::string> findWaylandSocket(uid_t uid, const std::string& runtime);

// The user's authority file in the places display managers keep it (under the runtime
// folder, which must be the user's own), else the home folder's ".Xauthority": a regular
// file, not a link, owned by the user, in folders that are not links. None when there is no
// such file.
std::optional<std::string> findXAuthority(uid_t uid, const std::string& runtime,
                                          const std::string& home);

}  // namespace platform
