#include "Installer/TreeCopy.h"
#include "Platform/FileIO.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Installer/FileTree.h"
#include "Shared/Format.h"

namespace sentrel::installer {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kPermissionBits = 0777;

std::string describe(const std::string& what, int error) {
    return sformat("%@: %@", what, std::strerror(error));
}

// The user namespace's extended attributes (a download's quarantine mark among them), as a
// whole-tree copy carries them; the install clears them again with xattr. Other namespaces
// never travel: a security.capability copied onto a root-owned file would grant privileges.
// What the destination cannot keep is left behind.
void copyUserAttributes(int from, int to) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<std::size_t>(std::min<ssize_t>(size, XATTR_LIST_MAX)));
    size = ::flistxattr(from, names.data(), names.size());
    if (size <= 0) return;
    std::vector<char> value;
    for (const char* name = names.data(); name < names.data() + size;
         name += std::strlen(name) + 1) {
        if (std::strncmp(name, "user.", 5) != 0) continue;
        ssize_t length = ::fgetxattr(from, name, nullptr, 0);
        if (length < 0 || length > XATTR_SIZE_MAX) continue;
        value.resize(static_cast<std::size_t>(length));
        length = ::fgetxattr(from, name, value.data(), value.size());
        if (length >= 0) ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0);
    }
}

bool copyFile(int from, int toFolder, const std::string& name, mode_t mode,
              const std::string& where, std::string& error) {
    UniqueFd out(::openat(toFolder, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        error = describe(where, errno);
        return false;
    }
    char buffer[64 * 1024];
    while (true) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = describe(where, errno);
            return false;
        }
        if (n == 0) break;
        if (!platform::writeAll(out.get(), std::string_view(buffer, static_cast<size_t>(n)))) {
            error = describe(where, errno);
            return false;
        }
    }
    copyUserAttributes(from, out.get());
    if (::fchmod(out.get(), mode & kPermissionBits) != 0) {
        error = describe(where, errno);
        return false;
    }
    return true;
}

bool copyFolder(int from, int to, int depth, const std::string& where, std::string& error) {
    if (depth > kMaxTreeDepth) {
        error = sformat("%@: folders nested too deeply", where);
        return false;
    }
    auto entries = platform::folderEntries(from);
    if (!entries) {
        error = describe(where, errno ? errno : EIO);
        return false;
    }
    for (const auto& name : *entries) {
        std::string path = where + "/" + name;
        struct stat st;
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            error = describe(path, errno);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub(::openat(from, name.c_str(), kFolderFlags));
            if (!sub || ::mkdirat(to, name.c_str(), 0700) != 0) {
                error = describe(path, errno);
                return false;
            }
            UniqueFd made(::openat(to, name.c_str(), kFolderFlags));
            if (made) copyUserAttributes(sub.get(), made.get());
            if (!made || !copyFolder(sub.get(), made.get(), depth + 1, path, error)) {
                if (error.empty()) error = describe(path, errno);
                return false;
            }
            if (::fchmod(made.get(), st.st_mode & kPermissionBits) != 0) {
                error = describe(path, errno);
                return false;
            }
        } else if (S_ISREG(st.st_mode)) {
            UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!in) {
                error = describe(path, errno);
                return false;
            }
            if (!copyFile(in.get(), to, name, st.st_mode, path, error)) return false;
        } else if (S_ISLNK(st.st_mode)) {
            std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
            ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size()) {
                error = describe(path, n < 0 ? errno : EOVERFLOW);
                return false;
            }
            target.resize(static_cast<size_t>(n));
            if (::symlinkat(target.c_str(), to, name.c_str()) != 0) {
                error = describe(path, errno);
                return false;
            }
        } else {
            error = sformat("%@: not a file, folder or link", path);
            return false;
        }
    }
    return true;
}

void listBelow(const std::filesystem::path& path, int folder, int depth,
               std::vector<std::string>& out) {
    if (depth > kMaxTreeDepth) return;
    auto entries = platform::folderEntries(folder);
    if (!entries) return;
    for (const auto& name : *entries) {
        std::filesystem::path child = path / name;
        out.push_back(child.string());
        UniqueFd sub(::openat(folder, name.c_str(), kFolderFlags));
        if (sub) listBelow(child, sub.get(), depth + 1, out);
    }
}

}  // namespace

bool copyTree(const std::filesystem::path& source, const std::filesystem::path& destinationParent,
              const std::string& name, std::string& error) {
    UniqueFd from(::open(source.c_str(), kFolderFlags));
    if (!from) {
        error = describe(source.string(), errno);
        return false;
    }
    struct stat st;
    if (::fstat(from.get(), &st) != 0) {
        error = describe(source.string(), errno);
        return false;
    }
    std::string walkError;
    UniqueFd parent = openTrustedFolder(destinationParent, walkError);
    if (!parent) {
        error = walkError;
        return false;
    }
    std::string destination = (destinationParent / name).string();
    // A fresh folder of our own: an existing destination is never copied into.
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
        error = describe(destination, errno);
        return false;
    }
    UniqueFd to(::openat(parent.get(), name.c_str(), kFolderFlags));
    if (!to) {
        error = describe(destination, errno);
        return false;
    }
    copyUserAttributes(from.get(), to.get());
    if (!copyFolder(from.get(), to.get(), 0, destination, error)) return false;
    if (::fchmod(to.get(), st.st_mode & kPermissionBits) != 0) {
        error = describe(destination, errno);
        return false;
    }
    return true;
}

std::vector<std::string> listTree(const std::filesystem::path& root) {
    std::vector<std::string> out;
    UniqueFd folder(::open(root.c_str(), kFolderFlags));
    if (!folder) return out;
    out.push_back(root.string());
    listBelow(root, folder.get(), 0, out);
    return out;
}

}  // namespace sentrel::installer
