/*
 * Keeps user settings in one property-list file under the account's home folder. Nothing is
 * cached: a query parses the file again, and setting one key means reading the dictionary,
 * changing it and writing the whole file back.
 */
#include "LoginItem/Preferences.h"

#include <unistd.h>

#include <system_error>

#include "Platform/Users.h"

namespace sentrel {

namespace plist = platform::plist;

std::optional<Preferences> Preferences::forCurrentUser() {
    // Never $HOME: after a drop from root it still names root's home.
    auto account = platform::accountForUid(geteuid());
    if (!account || account->home.empty()) return std::nullopt;
    return Preferences(std::filesystem::path(account->home) / kPreferencesRelativePath);
}

plist::Dictionary Preferences::read() const {
    auto value = plist::readFile(file_);
    if (!value || !value->dictionary()) return {};
    return *value->dictionary();
}

bool Preferences::boolValue(const plist::Dictionary& prefs, const std::string& key) {
    auto it = prefs.find(key);
    if (it == prefs.end() || !it->second.isNumber()) return false;
    return it->second.boolean().value_or(false);
}

bool Preferences::boolValue(const std::string& key) const {
    return boolValue(read(), key);
}

plist::Dictionary Preferences::defaults() {
    // kPrefDisableInactive is not among the defaults, so it reads as false until something sets
    // it.
    return {{kPrefLogActivity, true},
            {kPrefStartAtLogin, true},
            {kPrefRunHeadless, false},
            {kPrefCheck4Updates, true}};
}

bool Preferences::writeDefaults() const {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    // ec keeps create_directories from throwing; the result comes from the write alone.
    return plist::writeFileAtomically(file_, plist::Value(defaults()));
}

bool Preferences::setBoolValue(const std::string& key, bool value) const {
    plist::Dictionary prefs = read();
    // A file that read() could not use counts as empty, so the new file then holds this one key.
    prefs[key] = value;
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    return plist::writeFileAtomically(file_, plist::Value(std::move(prefs)));
}

bool Preferences::remove() const {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
    // remove() returns false for a missing file without setting ec, so the test is on ec.
    return !ec;
}

}  // namespace sentrel
