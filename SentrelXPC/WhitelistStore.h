#pragma once
// The allow-list file (paths::kAllowListFile beneath the user's home): an XML property list whose
// root is an array of {"processPath", "device"}.
//
// The service writes it as root into a folder the user owns, so it never follows a link
// there: the folder path is opened with platform::openBeneath from "/", and the file replaced
// with platform::replaceFile (made exclusively, given to root with mode 0644 through its
// descriptor, synced, renamed over the old name). The folder itself is never created.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "Platform/PropertyList.h"
#include "Shared/ProductPaths.h"

namespace sentrel {

class WhitelistStore {
  public:
    // home: the home folder of the user the service acts for.
    explicit WhitelistStore(std::filesystem::path home);

    static constexpr const char* kFolder = paths::kSupportFolder;
    static constexpr const char* kFileName = paths::kAllowListName;

    std::filesystem::path folderPath() const;
    std::filesystem::path filePath() const;

    // Appends an entry; true when the file was written.
    bool add(const std::string& processPath, std::int64_t device);
    // Removes the first matching entry and every entry equal to it; true when one was
    // removed and the file written.
    bool remove(const std::string& processPath, std::int64_t device);

    // The list; nullopt when the file is missing, unreadable or holds no array.
    std::optional<platform::plist::Array> load() const;

    // The list in file bytes; nullopt when they hold no array.
    static std::optional<platform::plist::Array> parseList(std::span<const std::uint8_t> bytes);
    // Removes the first entry whose "processPath" equals the path and whose "device" has the
    // device's 32-bit value, with every entry equal to it; false when none matches.
    static bool removeEntries(platform::plist::Array& list, const std::string& processPath,
                              std::int64_t device);

  private:
    bool save(const platform::plist::Array& list) const;
    std::filesystem::path home_;
};

// Opens a folder without following links an ordinary user could have planted: a link is
// followed only when it and the folder holding it are root's alone. -1 on failure.
int openFolderNoFollow(const std::filesystem::path& folder);

}  // namespace sentrel
