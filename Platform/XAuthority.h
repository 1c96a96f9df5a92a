#pragma once
// X authority files: where a user's session keeps its cookie, and reading the cookie for one
// display. A privileged caller reads them with the user's own file rights.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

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
