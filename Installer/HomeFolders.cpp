#include "Installer/HomeFolders.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "Installer/FileTree.h"
#include "Shared/ProductPaths.h"

namespace sentrel::installer {

void removeEmptyHomeFolders(const std::filesystem::path& home) {
    std::string error;
    UniqueFd homeFd = openTrustedFolder(home, error);
    if (!homeFd) return;
    if (UniqueFd library = openBeneath(homeFd.get(), paths::kLibraryFolder, error)) {
        // rmdir of a folder that holds anything fails, and so it does on a link: what the
        // user keeps there, or put there meanwhile, stays.
        for (const char* name : {paths::kAppSupportName, paths::kPreferencesName})
            ::unlinkat(library.get(), name, AT_REMOVEDIR);
    }
    ::unlinkat(homeFd.get(), paths::kLibraryFolder, AT_REMOVEDIR);
}

}  // namespace sentrel::installer
