#include "Platform/linux/AlsaCaptureHandles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

bool digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string commOf(int pidDir) {
    int fd = ::openat(pidDir, "comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "?";
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return "?";
    std::string name(buffer, static_cast<std::size_t>(n));
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

}  // namespace

bool isAlsaCaptureNode(std::string_view target, std::string_view deviceDir) {
    if (target.size() <= deviceDir.size() + 1 || target.substr(0, deviceDir.size()) != deviceDir ||
        target[deviceDir.size()] != '/')
        return false;
    std::string_view leaf = target.substr(deviceDir.size() + 1);
    // pcmC<digits>D<digits>c
    if (leaf.substr(0, 4) != "pcmC" || leaf.back() != 'c') return false;
    leaf = leaf.substr(4, leaf.size() - 5);
    std::size_t d = leaf.find('D');
    return d != std::string_view::npos && digits(leaf.substr(0, d)) && digits(leaf.substr(d + 1));
}

std::vector<CaptureHandle> alsaCaptureHandles(const std::string& procRoot,
                                              const std::string& deviceDir) {
    std::vector<CaptureHandle> handles;
    DIR* proc = ::opendir(procRoot.c_str());
    if (!proc) return handles;
    while (dirent* entry = ::readdir(proc)) {
        if (!digits(entry->d_name) || std::strlen(entry->d_name) > 9) continue;
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        int pidDir = ::openat(::dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (pidDir < 0) continue;
        int fdDirFd = ::openat(pidDir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* fds = fdDirFd >= 0 ? ::fdopendir(fdDirFd) : nullptr;
        if (!fds && fdDirFd >= 0) ::close(fdDirFd);
        std::string name;
        while (fds) {
            dirent* fd = ::readdir(fds);
            if (!fd) break;
            char target[PATH_MAX];
            ssize_t n = ::readlinkat(fdDirFd, fd->d_name, target, sizeof target);
            if (n <= 0 || !isAlsaCaptureNode(std::string_view(target, static_cast<std::size_t>(n)),
                                             deviceDir))
                continue;
            if (name.empty()) name = commOf(pidDir);
            handles.push_back(CaptureHandle{pid, name});
        }
        if (fds) ::closedir(fds);
        ::close(pidDir);
    }
    ::closedir(proc);
    return handles;
}

}  // namespace platform
