#pragma once
// "--help" and "--version" for the product's programs: answered before anything else runs,
// so asking a program what it is never starts it, elevates it or touches the session.

#include <cstdio>
#include <string>

namespace sentrel {

struct ProgramInfo {
    std::string name;   // as the user knows it, e.g. "Sentrel Helper"
    std::string usage;  // the lines after "usage: ", each ending in a newline
};

// True when the first argument is "--help" or "--version"; then the usage or the version has
// been written to `out` and the program should end with status 0.
bool answerInfoOption(int argc, const char* const* argv, const ProgramInfo& info,
                      std::FILE* out = stdout);

}  // namespace sentrel
