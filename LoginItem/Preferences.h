#pragma once
// The user's preferences file, shared with the preferences application. Every read goes to
// the file afresh, so a change made there counts at the next read.

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/PropertyList.h"
#include "Shared/ProductPaths.h"

namespace sentrel {

inline constexpr const char* kPrefLogActivity = "logActivity";
inline constexpr const char* kPrefStartAtLogin = "startAtLogin";
inline constexpr const char* kPrefRunHeadless = "runHeadless";
inline constexpr const char* kPrefCheck4Updates = "check4Updates";
inline constexpr const char* kPrefDisableInactive = "disableInactive";

// Below the user's home folder.
inline constexpr const char* kPreferencesRelativePath = paths::kPreferencesFile;

class Preferences {
  public:
    explicit Preferences(std::filesystem::path file) : file_(std::move(file)) {}
    // The file in the home folder (password database) of the user the process runs as.
    // nullopt when that user has no account entry.
    static std::optional<Preferences> forCurrentUser();

    const std::filesystem::path& path() const { return file_; }

    // Any property-list form; a missing, unreadable or non-dictionary file is empty.
    platform::plist::Dictionary read() const;
    // A missing key, or a value that is no boolean or number, is false.
    bool boolValue(const std::string& key) const;
    static bool boolValue(const platform::plist::Dictionary& prefs, const std::string& key);

    // Replaces the file whole with the four keys "-install" writes, as an XML property list.
    // Makes the folder when it is missing. False when the file could not be written.
    bool writeDefaults() const;
    static platform::plist::Dictionary defaults();
    // Sets one key, keeping the others as the file has them now. Atomic replace; makes the
    // folder when it is missing.
    bool setBoolValue(const std::string& key, bool value) const;
    // Deletes the file; a missing file counts as deleted.
    bool remove() const;

  private:
    std::filesystem::path file_;
};

}  // namespace sentrel
