// The agent's first steps: the tracer check, and the environment and arguments through which
// Qt or the loader would take code from elsewhere.

#include "LoginItem/StartupGuard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <cstdlib>
#include <string>
#include <vector>

namespace sentrel {
namespace {

TEST(StartupGuard, SeesATracerThatAttachedBeforeItRan) {
    // The test process itself must be untraced, so a run under a debugger or strace fails here.
    EXPECT_EQ(tracerOfThisProcess(), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // Traced from the start, as a debugger or strace starts a program.
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        ::_exit(tracerOfThisProcess() == ::getppid() ? 0 : 1);
    }
    // The child stops twice for the parent. The first wait sees its SIGSTOP, which a traced child
    // reports without WUNTRACED. PTRACE_CONT with no signal then lets it run on, and the second
    // wait collects its verdict: 0 if the tracer it found is its parent, otherwise 1.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StartupGuard, ClearsTheVariablesThatLoadCodeAndKeepsTheRest) {
    for (const char* name : {"QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "LD_PRELOAD",
                             "LD_LIBRARY_PATH", "LD_AUDIT", "QT_QPA_PLATFORM", "DISPLAY"}) {
        ::setenv(name, "/home/someone/code", 1);
    }
    clearCodeLoadingEnvironment();
    for (const char* gone : {"QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "LD_PRELOAD",
                             "LD_LIBRARY_PATH", "LD_AUDIT"}) {
        EXPECT_EQ(std::getenv(gone), nullptr) << gone;
    }
    // All seven variables were given the same value, so it is the name that decides which ones go.
    EXPECT_NE(std::getenv("QT_QPA_PLATFORM"), nullptr);
    EXPECT_NE(std::getenv("DISPLAY"), nullptr);
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("DISPLAY");
}

TEST(StartupGuard, DropsPluginPathArgumentsAndPluginFoldersAreQtsOwn) {
    std::vector<std::string> words{"agent", "-platformpluginpath",  "/tmp/x", "/usr/bin/app",
                                   "2",     "--platformpluginpath", "/tmp/y"};
    std::vector<char*> argv;
    // The pointers lead into the strings of words, which must not change or go away while argv is
    // in use.
    for (auto& w : words) argv.push_back(w.data());
    // As in main, argv[argc] is null, and that must hold after the removal too. Of seven words, 1
    // and 2 as well as 5 and 6 go, each option with its value; the remaining three close up and
    // the null moves from index 7 to 3.
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    dropPluginPathArguments(argc, argv.data());
    ASSERT_EQ(argc, 3);
    EXPECT_STREQ(argv[1], "/usr/bin/app");
    EXPECT_STREQ(argv[2], "2");
    EXPECT_EQ(argv[3], nullptr);

    restrictPluginFolders();
    EXPECT_EQ(QCoreApplication::libraryPaths(),
              QStringList{QLibraryInfo::path(QLibraryInfo::PluginsPath)});
}

}  // namespace
}  // namespace sentrel
