#pragma once
// Where a user's desktop session keeps what a client needs to reach its display: the X
// authority file (and its cookie for one display) and the Wayland compositor's socket. Every
// entry counts only when it is the user's own and no link; a privileged caller reads the
// cookie with the user's own file rights.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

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

// The MIT-MAGIC-COOKIE-1 for the display (":0", "unix:1.0", ...) from the file, best match
// first (this host, any host, another local host); empty when there is none or the file
// cannot be read. With an owner, the file is opened with that user's file rights, and only
// a regular file of theirs is read. A link is never followed; the size is capped.
std::vector<char> readXAuthorityCookie(const std::string& file, const std::string& display,
                                       std::optional<uid_t> owner = std::nullopt);

}  // namespace platform
