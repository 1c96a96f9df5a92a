#include "LoginItem/Whitelist.h"
#include "Platform/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "Platform/PropertyList.h"
#include "Shared/ProductPaths.h"

namespace sentrel {

namespace plist = platform::plist;

std::filesystem::path whitelistPath(const std::filesystem::path& home) {
    return home / paths::kAllowListFile;
}

std::optional<Whitelist> parseWhitelist(std::span<const std::uint8_t> bytes) {
    auto value = plist::parse(bytes);
    if (!value || !value->array()) return std::nullopt;
    Whitelist list;
    for (const auto& item : *value->array()) {
        const plist::Value* path = item.find("processPath");
        if (!path || !path->string()) continue;
        const plist::Value* device = item.find("device");
        list.push_back({*path->string(), device ? device->integer().value_or(0) : 0});
    }
    return list;
}

namespace {

bool inGroup(gid_t gid) {
    if (gid == ::getegid()) return true;
    int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    count = ::getgroups(count, groups.data());
    return count > 0 && std::find(groups.begin(), groups.begin() + count, gid) != groups.end();
}

// Whether the user could change the open file. Its owner can always give itself write
// access, so owning it counts; root's power to write anything does not.
bool userMayWrite(int fd, const struct stat& st, uid_t uid) {
    if (st.st_uid == uid) return true;
    if (st.st_mode & S_IWOTH) return true;
    if ((st.st_mode & S_IWGRP) && inGroup(st.st_gid)) return true;
    if (uid != 0 && uid == ::geteuid()) {
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::faccessat(AT_FDCWD, self.c_str(), W_OK, AT_EACCESS) == 0) return true;
    }
    return false;
}

}  // namespace

WhitelistRead readWhitelistFile(const std::filesystem::path& path, uid_t uid) {
    WhitelistRead result;
    platform::UniqueFd fd = platform::openFileNoFollow(path);
    if (!fd) {
        // A link in place of the file is the user's doing.
        result.outcome =
            errno == ELOOP ? WhitelistRead::Outcome::Writable : WhitelistRead::Outcome::Missing;
        return result;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return result;
    if (userMayWrite(fd.get(), st, uid)) {
        result.outcome = WhitelistRead::Outcome::Writable;
        return result;
    }
    result.outcome = WhitelistRead::Outcome::Read;
    // Not a file, unreadable or grown past the cap reads as no list at all.
    if (auto bytes =
            platform::readChecked(fd.get(), {plist::kMaxPlistBytes, std::nullopt, false, false})) {
        result.list = parseWhitelist(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    }
    return result;
}

}  // namespace sentrel
