/*
 * Keeps the allow-list of one user in a property-list file beneath the home folder. A change takes
 * the process-wide lock, loads the whole list, edits it in memory and replaces the file, so the
 * lock must span all of these steps. Loading and saving both open the folder first and reach the
 * file through that descriptor, so the folder path is not resolved a second time in between.
 * Loading by itself takes no lock.
 */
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
    // One mutex for every store in the process, whatever its home, so separate store objects for
    // the same file still exclude each other. It does not hold back other processes.
    static std::mutex mutex;
    return mutex;
}

// Owned by root and not writable by group or others: mode 0755 passes, 0775 does not.
bool rootsAlone(const struct stat& st) {
    return st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

std::optional<std::int32_t> int32Of(const pl::Value& v) {
    auto i = v.integer();
    if (!i) return std::nullopt;
    // Keeps the low 32 bits, so 4294967297 reads as 1. The device looked for is narrowed in the
    // same way before the two are compared.
    return static_cast<std::int32_t>(*i);
}

bool matches(const pl::Value& entry, const std::string& path, std::int64_t device) {
    auto p = entry.find("processPath");
    auto d = entry.find("device");
    // An entry that lacks a key or holds the wrong type matches nothing, so a removal passes over
    // it instead of failing.
    if (!p || !d || !p->string() || !d->isNumber()) return false;
    return *p->string() == path && int32Of(*d) == static_cast<std::int32_t>(device);
}

}  // namespace

int openFolderNoFollow(const std::filesystem::path& folder) {
    // The walk below starts at "/", so a relative path would silently name a different folder.
    if (!folder.is_absolute()) return -1;
    Fd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return -1;
    // The system may move a home beneath a link of its own (/home to /usr/home); nobody else can.
    auto rootsLink = [](int parent, const std::string&, const struct stat& link) {
        struct stat st {};
        // The holding folder is examined through its open descriptor. Root's ownership of the link
        // is not enough by itself: in a folder that others can write to, they could move such a
        // link into place.
        return link.st_uid == 0 && ::fstat(parent, &st) == 0 && rootsAlone(st);
    };
    return platform::openBeneath(root.get(), folder.relative_path(), O_RDONLY | O_DIRECTORY, 0,
                                 rootsLink)
        .release();
}

WhitelistStore::WhitelistStore(std::filesystem::path home) : home_(std::move(home)) {}

std::filesystem::path WhitelistStore::folderPath() const {
    return home_ / kFolder;
}
std::filesystem::path WhitelistStore::filePath() const {
    return folderPath() / kFileName;
}

std::optional<pl::Array> WhitelistStore::load() const {
    // An empty home would turn the folder path into a relative one.
    if (home_.empty()) return std::nullopt;
    Fd dir(openFolderNoFollow(folderPath()));
    if (dir.get() < 0) return std::nullopt;
    // Non-blocking, so a planted pipe cannot hold the request.
    Fd file = platform::openBeneath(dir.get(), kFileName, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    auto bytes =
        file ? platform::readChecked(file.get(), {pl::kMaxPlistBytes, std::nullopt, false, false})
             : std::nullopt;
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
    // A copy, because erasing shifts the elements: a reference into the list could change its
    // value while the others are still being compared with it.
    const pl::Value entry = *match;
    std::erase(list, entry);
    return true;
}

bool WhitelistStore::save(const pl::Array& list) const {
    if (home_.empty()) return false;
    Fd dir(openFolderNoFollow(folderPath()));
    if (dir.get() < 0) return false;
    const std::string xml = pl::toXml(pl::Value(list));
    // Writing an empty text would wipe the stored list, so the old file is left in place.
    if (xml.empty()) return false;
    // Root's file that only root can change, so the agent trusts it.
    platform::ReplaceOptions options;
    options.mode = 0644;
    // Giving a file to root needs root's rights; under any other effective user the ownership is
    // left unset.
    if (::geteuid() == 0) options.uid = 0, options.gid = 0;
    return platform::replaceFile(dir.get(), kFileName, xml, options);
}

bool WhitelistStore::add(const std::string& processPath, std::int64_t device) {
    std::lock_guard lock(changeMutex());
    // The first entry finds no file yet and starts from an empty list. Existing entries are not
    // searched: adding the same pair twice stores it twice, and one removal takes out both.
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
    // Without a match nothing is saved or logged, and the file stays untouched.
    if (!removeEntries(*list, processPath, device)) return false;
    if (!save(*list)) {
        logMsg(LOG_ERR,
               sformat("XPC: failed to save updated whitelist to %@", filePath().string()));
        return false;
    }
    return true;
}

}  // namespace sentrel
