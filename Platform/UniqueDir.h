#pragma once
// A directory stream, closed with its descriptor when it goes out of scope.

#include <dirent.h>

#include <cerrno>
#include <memory>

#include "Platform/UniqueFd.h"

namespace platform {

struct DirCloser {
    void operator()(DIR* dir) const {
        const int saved = errno;
        ::closedir(dir);
        errno = saved;
    }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// The stream takes the descriptor over; without a stream (errno set) the descriptor closes.
inline UniqueDir openDirectory(UniqueFd folder) {
    if (!folder) return UniqueDir();
    DIR* dir = ::fdopendir(folder.get());
    if (dir) folder.release();
    return UniqueDir(dir);
}

inline UniqueDir openDirectory(const char* path) {
    return UniqueDir(::opendir(path));
}

}  // namespace platform
