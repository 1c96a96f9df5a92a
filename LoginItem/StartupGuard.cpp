/*
 * Reports whether the process is traced and strips the settings through which Qt or the loader
 * could be pointed at other code: environment, arguments and library paths. The functions share no
 * state, but the three that strip must run before the QApplication is built, because that reads
 * the arguments and loads the platform plugin.
 */
#include "LoginItem/StartupGuard.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QStringList>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/FileIO.h"
#include "Platform/Processes.h"
#include "Platform/UniqueFd.h"

extern char** environ;

namespace sentrel {

pid_t tracerOfThisProcess() {
    platform::UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    auto text = fd ? platform::readWhole(fd.get(), 64 * 1024) : std::nullopt;
    if (!text) return -1;
    return platform::proc::tracerInStatus(*text).value_or(-1);
}

void clearCodeLoadingEnvironment() {
    std::vector<std::string> names{"QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH"};
    // The names are collected first because unsetenv changes the array being walked.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string variable = *entry;
        if (variable.rfind("LD_", 0) == 0) names.push_back(variable.substr(0, variable.find('=')));
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
}

void dropPluginPathArguments(int& argc, char** argv) {
    // With prog -platformpluginpath /x -v, the -v moves to slot 1, slot 2 becomes null and argc
    // falls from 4 to 2.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-platformpluginpath") == 0 ||
            std::strcmp(arg, "--platformpluginpath") == 0) {
            ++i;  // and its value
            continue;
        }
        argv[kept++] = argv[i];
    }
    if (kept < argc) argv[kept] = nullptr;
    argc = kept;
}

void restrictPluginFolders() {
    QCoreApplication::setLibraryPaths({QLibraryInfo::path(QLibraryInfo::PluginsPath)});
}

}  // namespace sentrel
