#pragma once
// Folder bundles: <name>.app (or .xpc) holding Contents/Info.plist, Contents/MacOS/<executable>
// and Contents/Resources/.

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/PropertyList.h"

namespace platform {

class Bundle {
  public:
    // Any existing folder opens as a bundle; its information dictionary is empty when it has
    // no readable Contents/Info.plist. nullopt when the path is no folder.
    static std::optional<Bundle> open(const std::filesystem::path& folder);
    // The bundle that holds the running executable (/proc/self/exe): the .app/.xpc folder
    // three levels up when the executable sits in its Contents/MacOS, else the executable's
    // own folder.
    static const std::optional<Bundle>& main();
    // The bundle that holds the given executable path, by the same rule as main().
    static std::optional<Bundle> forExecutable(const std::filesystem::path& executable);

    const std::filesystem::path& path() const { return path_; }
    const plist::Dictionary& infoDictionary() const { return info_; }
    // A string entry of the information dictionary.
    std::optional<std::string> infoString(const std::string& key) const;
    std::optional<std::string> identifier() const { return infoString("CFBundleIdentifier"); }
    // Contents/MacOS/<CFBundleExecutable>, when the entry is set and the file exists.
    std::optional<std::filesystem::path> executablePath() const;
    std::filesystem::path resourcePath() const { return path_ / "Contents" / "Resources"; }
    // Contents/Resources/<name>.<type> (type may be empty), when it exists.
    std::optional<std::filesystem::path> pathForResource(const std::string& name,
                                                         const std::string& type) const;

  private:
    Bundle(std::filesystem::path path, plist::Dictionary info)
        : path_(std::move(path)), info_(std::move(info)) {}
    std::filesystem::path path_;
    plist::Dictionary info_;
};

}  // namespace platform
