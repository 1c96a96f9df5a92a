/*
 * Runs an install or uninstall from the terminal, turning the job's result into one printed line
 * and an exit status.
 */
#include "Installer/CommandLine.h"

#include <unistd.h>

#include "Installer/Configure.h"

namespace sentrel::installer {

bool isCommandLineOption(const std::string& argument) {
    return argument == "-install" || argument == "-uninstall";
}

int runCommandLine(const std::string& option, std::FILE* out) {
    if (::geteuid() != 0) {
        std::fprintf(out, "\nERROR: '%s' option, requires root\n\n", option.c_str());
        std::fflush(out);
        return -1;
    }
    // Anything other than "-install" uninstalls, so callers check the argument with
    // isCommandLineOption first.
    const bool install = option == "-install";
    Configure configure;
    bool ok = configure.configure(install ? kActionInstall : kActionUninstall);
    // The same failure line for both jobs.
    std::fputs(ok ? (install ? "SENTREL: install ok!\n" : "SENTREL: uninstall ok!\n")
                  : "\nERROR: install failed\n\n",
               out);
    std::fflush(out);
    // A shell sees -1 as 255.
    return ok ? 0 : -1;
}

}  // namespace sentrel::installer
