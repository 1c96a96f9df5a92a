#include "SentrelXPC/WhitelistStore.h"
#include "Platform/FileIO.h"
#include "Platform/UniqueFd.h"
#include "Platform/Utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <random>

#include "Shared/Format.h"
#include "Shared/Logging.h"

namespace sentrel {

namespace pl = platform::plist;

namespace {

using Fd = platform::UniqueFd;

// Each connection runs on its own queue, and every change is a read, an edit and a replace:
// two at once would each write back their own edit and lose the other's.
std::mutex& changeMutex() {
    static std::mutex mutex;
    return mutex;
}

bool rootsAlone(const struct stat& st) {
    return st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

std::optional<std::int32_t> int32Of(const pl::Value& v) {
    auto i = v.integer();
    if (!i) return std::nullopt;
    return static_cast<std::int32_t>(*i);
}

bool matches(const pl::Value& entry, const std::string& path, std::int64_t device) {
    auto p = entry.find("processPath");
    auto d = entry.find("device");
    if (!p || !d || !p->string() || !d->isNumber()) return false;
    return *p->string() == path && int32Of(*d) == static_cast<std::int32_t>(device);
}

std::string tempName() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = std::string(WhitelistStore::kFileName) + ".";
    for (int i = 0; i < 10; ++i) name += digits[rng() % 36];
    return name;
}

}  // namespace

int openFolderNoFollow(const std::filesystem::path& folder) {
    if (!folder.is_absolute()) return -1;
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& part : folder.relative_path()) {
        const std::string name = part.string();
        if (fd < 0) return -1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            ::close(fd);
            return -1;
        }
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            struct stat link {
            }, parent{};
            if (::fstatat(fd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(link.st_mode) && link.st_uid == 0 && ::fstat(fd, &parent) == 0 &&
                rootsAlone(parent)) {
                next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            }
        }
        ::close(fd);
        fd = next;
    }
    return fd;
}

WhitelistStore::WhitelistStore(std::filesystem::path home) : home_(std::move(home)) {}

std::filesystem::path WhitelistStore::folderPath() const {
    return home_ / kFolder;
}
std::filesystem::path WhitelistStore::filePath() const {
    return folderPath() / kFileName;
}

std::optional<pl::Array> WhitelistStore::load() const {
    if (home_.empty()) return std::nullopt;
    Fd dir(openFolderNoFollow(folderPath()));
    if (dir.get() < 0) return std::nullopt;
    // Non-blocking, so a planted pipe cannot hold the request.
    Fd file(::openat(dir.get(), kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > pl::kMaxPlistBytes) {
        return std::nullopt;
    }
    std::optional<std::string> bytes = platform::readWhole(file.get(), pl::kMaxPlistBytes);
    if (!bytes) return std::nullopt;
    return parseList(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

std::optional<pl::Array> WhitelistStore::parseList(std::span<const std::uint8_t> bytes) {
    auto value = pl::parse(bytes);
    if (!value || !value->array()) return std::nullopt;
    return std::move(*value->array());
}

bool WhitelistStore::removeEntries(pl::Array& list, const std::string& processPath,
                                   std::int64_t device) {
    auto match = std::find_if(list.begin(), list.end(),
                              [&](const pl::Value& e) { return matches(e, processPath, device); });
    if (match == list.end()) return false;
    const pl::Value entry = *match;
    std::erase(list, entry);
    return true;
}

bool WhitelistStore::save(const pl::Array& list) const {
    if (home_.empty()) return false;
    Fd dir(openFolderNoFollow(folderPath()));
    if (dir.get() < 0) return false;
    const std::string xml = pl::toXml(pl::Value(list));
    if (xml.empty()) return false;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = tempName();
        fd = ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    Fd file(fd);
    // Root's file that only root can change, so the agent trusts it.
    bool ok = (::geteuid() != 0 || ::fchown(fd, 0, 0) == 0) && ::fchmod(fd, 0644) == 0 &&
              platform::writeAll(fd, xml);
    ok = ok && ::fsync(fd) == 0;
    ok = ok && ::renameat(dir.get(), temp.c_str(), dir.get(), kFileName) == 0;
    if (!ok) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return false;
    }
    ::fsync(dir.get());
    return true;
}

bool WhitelistStore::add(const std::string& processPath, std::int64_t device) {
    std::lock_guard lock(changeMutex());
    pl::Array list = load().value_or(pl::Array{});
    list.push_back(pl::Dictionary{{"processPath", processPath}, {"device", device}});
    if (!save(list)) {
        logMsg(LOG_ERR, sformat("XPC: failed to save %@ -> %@",
                                platform::utf8::displayText(processPath), filePath().string()));
        return false;
    }
    return true;
}

bool WhitelistStore::remove(const std::string& processPath, std::int64_t device) {
    std::lock_guard lock(changeMutex());
    auto list = load();
    if (!list) {
        logMsg(LOG_ERR, sformat("XPC: failed to load whitelist from %@", filePath().string()));
        return false;
    }
    if (!removeEntries(*list, processPath, device)) return false;
    if (!save(*list)) {
        logMsg(LOG_ERR,
               sformat("XPC: failed to save updated whitelist to %@", filePath().string()));
        return false;
    }
    return true;
}

}  // namespace sentrel
