#include "Installer/HomeFolders.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "Installer/FileTree.h"

namespace sentrel::installer {

void removeEmptyHomeFolders(const std::filesystem::path& home) {
    std::string error;
    UniqueFd homeFd = openTrustedFolder(home, error);
    if (!homeFd) return;
    if (UniqueFd library = openBeneath(homeFd.get(), "Library", error)) {
        // rmdir of a folder that holds anything fails, and so it does on a link: what the
        // user keeps there, or put there meanwhile, stays.
        for (const char* name : {"Application Support", "Preferences"})
            ::unlinkat(library.get(), name, AT_REMOVEDIR);
    }
    ::unlinkat(homeFd.get(), "Library", AT_REMOVEDIR);
}

}  // namespace sentrel::installer
