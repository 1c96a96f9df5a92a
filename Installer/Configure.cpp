#include "Installer/Configure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Installer/DesktopIntegration.h"
#include "Installer/FileTree.h"
#include "Installer/HomeFolders.h"
#include "Installer/SafeRemove.h"
#include "Installer/TreeCopy.h"
#include "Platform/Bundle.h"
#include "Platform/Task.h"
#include "Platform/Users.h"
#include "Shared/FileAttributes.h"
#include "Shared/Format.h"
#include "Shared/Logging.h"
#include "Shared/ProcessQueries.h"
#include "Shared/TaskRunner.h"

namespace sentrel::installer {

namespace {

namespace fs = std::filesystem;

void logError(const std::string& message) {
    logMsg(LOG_ERR, message);
}

// Paths handed to one xattr run; a large tree takes several runs.
constexpr std::size_t kPathsPerXattrRun = 256;

struct HomeFolder {
    fs::path path;
};

std::optional<HomeFolder> homeOf(const std::string& user) {
    auto account = platform::accountForName(user);
    if (!account || account->home.empty()) return std::nullopt;
    return HomeFolder{fs::path(account->home).lexically_normal()};
}

std::string joined(const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// /Applications, made (root, 0755) when the system has none yet.
bool ensureApplicationsFolder(std::string& error) {
    if (::mkdir(kApplicationsFolder, 0755) == 0) {
        if (::chmod(kApplicationsFolder, 0755) != 0) {
            error = sformat("%@: %@", kApplicationsFolder, std::strerror(errno));
            return false;
        }
        return true;
    }
    if (errno == EEXIST) return true;
    error = sformat("%@: %@", kApplicationsFolder, std::strerror(errno));
    return false;
}

// Clears every extended attribute throughout the copied bundle, without waiting. Debian's
// xattr has no recursive form, so each item is named; -s keeps it off links' targets.
void clearExtendedAttributes(const fs::path& bundle) {
    std::vector<std::string> paths = listTree(bundle);
    for (std::size_t at = 0; at < paths.size(); at += kPathsPerXattrRun) {
        std::vector<std::string> arguments{"-c", "-s"};
        std::size_t end = std::min(paths.size(), at + kPathsPerXattrRun);
        arguments.insert(arguments.end(), paths.begin() + static_cast<long>(at),
                         paths.begin() + static_cast<long>(end));
        execTask(kXattrTool, arguments, false);
    }
}

// Launched without waiting, in a session of its own so the agent outlives the installer and
// its terminal; it finds the console user's session itself.
void launchAgent(const fs::path& agent, const std::vector<std::string>& arguments) {
    platform::SpawnOptions options;
    options.detach = true;
    options.discardOutput = true;
    auto result = platform::spawnProgram(agent.string(), arguments, options);
    if (!result.launched) {
        logError(sformat("task failed with %@", sformat("could not launch %@: %@", agent.string(),
                                                        std::strerror(result.error))));
    }
}

}  // namespace

Configure::Configure() {
    const auto& bundle = platform::Bundle::main();
    fs::path resources = bundle ? bundle->resourcePath() : fs::path("Contents/Resources");
    sourceBundle_ = resources / kProductBundleName;
}

Configure::Configure(fs::path sourceBundle) : sourceBundle_(std::move(sourceBundle)) {}

fs::path Configure::installedBundle() {
    return fs::path(kApplicationsFolder) / kProductBundleName;
}

bool Configure::configure(unsigned long action) {
    if (action == kActionUninstall) {
        stop();
        return uninstall(1);
    }
    if (action != kActionInstall) return true;
    if (isInstalled()) {
        stop();
        // A reinstall keeps the user's folder: the allow-list and the log survive.
        if (!uninstall(0)) return false;
    }
    if (!install()) {
        logError("installation failed");
        return false;
    }
    start();
    return true;
}

bool Configure::isInstalled() const {
    struct stat st;
    return ::lstat(installedBundle().c_str(), &st) == 0;
}

bool Configure::install() {
    const fs::path destination = installedBundle();
    std::string error;
    if (!ensureApplicationsFolder(error) ||
        !copyTree(sourceBundle_, kApplicationsFolder, kProductBundleName, error)) {
        logError(sformat("failed to copy %@ -> %@ (%@)", sourceBundle_.string(),
                         destination.string(), error));
        return false;
    }
    clearExtendedAttributes(destination);
    // The product works without it; the user only misses it in the application menu.
    if (std::string desktopError; !installDesktopIntegration(destination, desktopError))
        logError(sformat("failed to add Sentrel to the application menu (%@)", desktopError));

    const fs::path agent = destination / kAgentExecutable;
    auto user = loggedinUser().user;
    if (!user) {
        logError("failed to determine logged-in user");
        return false;
    }
    if (!createAppSupport(*user)) {
        logError("failed to create app support directory for current user");
        return false;
    }

    // A list the user owns (left by an older install) becomes root's; a list root owns was
    // never handed over above.
    if (auto home = homeOf(*user)) {
        std::string walkError;
        UniqueFd homeFd = openTrustedFolder(home->path, walkError);
        UniqueFd folder =
            homeFd ? openBeneath(homeFd.get(), kAppSupportFolder, walkError) : UniqueFd();
        struct stat st;
        if (folder && ::fstatat(folder.get(), kAllowListName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            ::fchownat(folder.get(), kAllowListName, 0, 0, AT_SYMLINK_NOFOLLOW);
        }
    }

    launchAgent(agent, {"-install"});

    const std::string service = (destination / kServiceBundle).string();
    if (!setFileOwner(service, 0, 0, true)) {
        logError(sformat("failed to set file owner to root:wheel on %@", service));
        return false;
    }
    if (!setFilePermissions(service, 06755, true)) {
        logError(sformat("failed to set file permissions to 06755 on %@", service));
        return false;
    }
    return true;
}

bool Configure::start() {
    launchAgent(installedBundle() / kAgentExecutable, {});
    return true;
}

void Configure::stop() {
    // Linux pkill spares only itself; the installer's own name matches "Sentrel" too.
    const std::string bundleName = fs::path(kProductBundleName).stem().string();
    for (const std::string& pattern :
         {bundleName, std::string("Sentrel Helper"), std::string("Sentrel XPC")}) {
        execTask(kPkillTool, std::vector<std::string>{"--ignore-ancestors", pattern}, true);
    }
}

bool Configure::uninstall(unsigned long full) {
    const fs::path bundle = installedBundle();
    const fs::path agent = bundle / kAgentExecutable;

    std::string argument = "-uninstall";
    if (auto installed = platform::Bundle::open(bundle)) {
        if (installed->infoString("CFBundleVersion") ==
            std::optional<std::string>(kLegacyVersion)) {
            argument = "Uninstall";
        }
    }

    auto user = loggedinUser().user;
    if (!user) {
        logError("failed to determine logged-in user");
        return false;
    }

    execTask(agent.string(), std::vector<std::string>{argument}, true);

    bool failed = false;
    std::string error;
    if (!removeTree(kApplicationsFolder, kProductBundleName, error)) {
        logError(sformat("failed to delete app %@ (%@)", bundle.string(), error));
        failed = true;
    }
    if (std::string desktopError; !removeDesktopIntegration(desktopError)) {
        logError(sformat("failed to remove Sentrel from the application menu (%@)", desktopError));
        failed = true;
    }

    if (full == 1) {
        auto path = appSupportPath(*user);
        auto home = homeOf(*user);
        std::string walkError;
        UniqueFd homeFd = home ? openTrustedFolder(home->path, walkError) : UniqueFd();
        if (path && homeFd && existsBeneath(homeFd.get(), kAppSupportFolder) &&
            !removeAppSupport(*user)) {
            logError(sformat("failed to delete app support directory %@", *path));
            failed = true;
        }
        // After the agent's "-uninstall" run, which deleted the preferences file.
        if (home) removeEmptyHomeFolders(home->path);
    }
    return !failed;
}

std::optional<std::string> Configure::appSupportPath(const std::string& user) const {
    auto home = homeOf(user);
    if (!home) return std::nullopt;
    return joined(home->path / kAppSupportFolder);
}

bool Configure::createAppSupport(const std::string& user) {
    auto home = homeOf(user);
    if (!home) {
        // No account, so no home to name: the path as the user's home would spell it.
        logError(sformat("failed to create app support directory (%@)",
                         sformat("~%@/%@", user, kAppSupportFolder)));
        return false;
    }
    const std::string path = joined(home->path / kAppSupportFolder);

    // A home folder the system lacks is made as root, as the rest of the chain would be.
    std::error_code ec;
    if (!fs::exists(home->path, ec)) fs::create_directories(home->path, ec);

    std::string error;
    UniqueFd homeFd = openTrustedFolder(home->path, error);
    struct stat homeStat {};
    bool haveOwner = homeFd && ::fstat(homeFd.get(), &homeStat) == 0;
    // Folders made beneath the home belong to its owner, so the user can still use them
    // (the agent writes its preferences under the same Library folder).
    std::optional<NewFolderOwner> owner =
        haveOwner ? NewFolderOwner{homeStat.st_uid, homeStat.st_gid} : NewFolderOwner{0, 0};
    const fs::path relative(kAppSupportFolder);
    UniqueFd maker =
        homeFd ? openBeneath(homeFd.get(), relative.parent_path(), error, owner) : UniqueFd();
    UniqueFd folder =
        maker ? openBeneath(maker.get(), relative.filename(), error, owner) : UniqueFd();
    if (!folder) {
        logError(sformat("failed to create app support directory (%@)", path));
        return false;
    }

    // Given through the descriptor of the walk, so a folder moved meanwhile takes nothing
    // else along.
    std::string chownError;
    if (haveOwner) chownTree(maker.get(), homeStat.st_uid, homeStat.st_gid, chownError);
    return true;
}

bool Configure::removeAppSupport(const std::string& user) {
    auto home = homeOf(user);
    const std::string path = appSupportPath(user).value_or(kAppSupportFolder);
    const fs::path maker = paths::kMakerFolder;
    const std::string makerPath = home ? joined(home->path / maker) : maker.string();
    std::string error;
    if (!home) {
        logError(sformat("failed to delete Sentrel's app support directory %@ (%@)", path,
                         sformat("no account named %@ in the password database", user)));
        return false;
    }
    if (!removeTree(home->path, kAppSupportFolder, error)) {
        logError(sformat("failed to delete Sentrel's app support directory %@ (%@)", path, error));
        return false;
    }

    std::string walkError;
    UniqueFd homeFd = openTrustedFolder(home->path, walkError);
    UniqueFd makerFd = homeFd ? openBeneath(homeFd.get(), maker, walkError) : UniqueFd();
    auto entries = makerFd ? countEntries(makerFd.get()) : std::nullopt;
    // Another product of the maker still keeps its folder there.
    if (entries && *entries > 0) return true;

    if (!removeTree(home->path, maker, error)) {
        logError(
            sformat("failed to delete Kestrova's app support directory %@ (%@)", makerPath, error));
        return false;
    }
    return true;
}

}  // namespace sentrel::installer
