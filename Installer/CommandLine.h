#pragma once
// The installer's command-line mode: "-install" or "-uninstall" as the first argument.

#include <cstdio>
#include <string>

namespace sentrel::installer {

bool isCommandLineOption(const std::string& argument);

// Runs the job as root and reports on `out`; the process's exit status (0, or -1).
int runCommandLine(const std::string& option, std::FILE* out);

}  // namespace sentrel::installer
