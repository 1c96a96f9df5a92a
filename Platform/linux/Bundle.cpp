/*
 * Opens a macOS-style bundle folder: the property list is read once into a dictionary, and later
 * lookups use that dictionary and the file system. A folder whose Info.plist is absent or
 * unreadable still opens, with an empty dictionary, and the search from an executable relies on
 * that emptiness to reject it.
 */
#include "Platform/Bundle.h"

#include <unistd.h>

#include <system_error>

namespace platform {

namespace fs = std::filesystem;

std::optional<Bundle> Bundle::open(const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return std::nullopt;
    plist::Dictionary info;
    if (auto value = plist::readFile(folder / "Contents" / "Info.plist")) {
        if (auto d = value->dictionary()) info = *d;
    }
    return Bundle(folder, std::move(info));
}

// For /a/X.app/Contents/MacOS/tool this tries /a/X.app, and keeps it only if its Info.plist has
// entries. Otherwise the executable's own folder is opened.
std::optional<Bundle> Bundle::forExecutable(const fs::path& executable) {
    fs::path macos = executable.parent_path();
    fs::path contents = macos.parent_path();
    if (macos.filename() == "MacOS" && contents.filename() == "Contents") {
        if (auto b = open(contents.parent_path())) {
            if (!b->infoDictionary().empty()) return b;
        }
    }
    return open(macos);
}

// Worked out on the first call and kept, a failure included.
const std::optional<Bundle>& Bundle::main() {
    static const std::optional<Bundle> bundle = [] {
        std::error_code ec;
        fs::path self = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::optional<Bundle>();
        return forExecutable(self);
    }();
    return bundle;
}

std::optional<std::string> Bundle::infoString(const std::string& key) const {
    auto it = info_.find(key);
    if (it == info_.end() || !it->second.string()) return std::nullopt;
    return *it->second.string();
}

std::optional<fs::path> Bundle::executablePath() const {
    auto name = infoString("CFBundleExecutable");
    // A name with a slash could lead out of Contents/MacOS.
    if (!name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
    fs::path p = path_ / "Contents" / "MacOS" / *name;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    return p;
}

std::optional<fs::path> Bundle::pathForResource(const std::string& name,
                                                const std::string& type) const {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    // Name "icon" with type "png" gives icon.png; an empty type adds no dot.
    fs::path p = resourcePath() / (type.empty() ? name : name + "." + type);
    std::error_code ec;
    if (!fs::exists(p, ec)) return std::nullopt;
    return p;
}

}  // namespace platform
