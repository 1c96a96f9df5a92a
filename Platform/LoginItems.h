#pragma once
// The user's login items: XDG autostart entries in ~/.config/autostart/ that record the
// bundle's file URL.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class LoginItemList {
  public:
    struct Item {
        std::filesystem::path entry;  // the .desktop file
    };

    // The folder defaults to ~/.config/autostart of the effective user's home (password
    // database).
    explicit LoginItemList(std::optional<std::filesystem::path> folder = std::nullopt);

    // Adds an entry that starts the bundle's executable and records the bundle's file URL.
    // nullopt when the entry cannot be written.
    std::optional<Item> insertLast(const std::string& bundleFileUrl);
    // The entries, in name order.
    std::vector<Item> snapshot() const;
    // The bundle file URL an entry records; nullopt when the entry is not ours, is
    // unreadable or its target no longer exists.
    std::optional<std::string> resolve(const Item& item) const;
    bool remove(const Item& item);

    const std::filesystem::path& folder() const { return folder_; }

  private:
    std::filesystem::path folder_;
};

}  // namespace platform
