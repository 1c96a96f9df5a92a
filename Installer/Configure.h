#pragma once
// Installs, reinstalls and removes the product as root: copies Sentrel.app into
// /Applications, prepares the console user's Application Support folder, makes the service
// setuid root, lets the agent register itself and starts or stops the product. Every
// operation computes its paths afresh; a new instance serves each job.

#include <filesystem>
#include <optional>
#include <string>

#include "Shared/ProductPaths.h"

namespace sentrel::installer {

inline constexpr const char* kProductBundleName = paths::kProductBundleName;
inline constexpr const char* kApplicationsFolder = paths::kApplicationsFolder;
inline constexpr const char* kAgentExecutable =
    "Contents/Library/LoginItems/Sentrel Helper.app/Contents/MacOS/Sentrel Helper";
inline constexpr const char* kServiceBundle =
    "Contents/Library/LoginItems/Sentrel Helper.app/Contents/XPCServices/SentrelXPC.xpc";
// Beneath the account's home folder.
inline constexpr const char* kAppSupportFolder = paths::kSupportFolder;
inline constexpr const char* kAllowListName = paths::kAllowListName;
inline constexpr const char* kXattrTool = "/usr/bin/xattr";
inline constexpr const char* kPkillTool = "/usr/bin/pkill";
inline constexpr const char* kLegacyVersion = "1.0.0";

enum ConfigureAction : unsigned long { kActionUninstall = 0, kActionInstall = 1 };

class Configure {
  public:
    // The product bundle comes from the running installer bundle's resources.
    Configure();
    // The product bundle to install from (tests install a fixture bundle).
    explicit Configure(std::filesystem::path sourceBundle);

    // 1 install (replacing an existing install), 0 uninstall, anything else: nothing, YES.
    bool configure(unsigned long action);
    // Something (file, folder or link) is at /Applications/Sentrel.app.
    bool isInstalled() const;
    bool install();
    bool start();
    void stop();
    // Only exactly 1 removes the user's Application Support folder too.
    bool uninstall(unsigned long full);

    // <home of the account>/Library/Application Support/Kestrova/Sentrel; nullopt when the
    // password database has no such account.
    std::optional<std::string> appSupportPath(const std::string& user) const;
    bool createAppSupport(const std::string& user);
    bool removeAppSupport(const std::string& user);

    const std::filesystem::path& sourceBundle() const { return sourceBundle_; }
    static std::filesystem::path installedBundle();

  private:
    std::filesystem::path sourceBundle_;
};

}  // namespace sentrel::installer
