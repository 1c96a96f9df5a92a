/*
 * Answers "--help" and "--version" from the first argument alone, so either word in a later
 * position is left to the program. The text is flushed before returning, so it is out however the
 * caller ends.
 */
#include "Shared/ProgramInfo.h"

#include <cstring>

#include "Shared/BuildSettings.h"

namespace sentrel {

bool answerInfoOption(int argc, const char* const* argv, const ProgramInfo& info, std::FILE* out) {
    if (argc < 2 || !argv[1]) return false;
    if (std::strcmp(argv[1], "--version") == 0) {
        std::fprintf(out, "%s %s\n", info.name.c_str(), settings::kProductVersion);
    } else if (std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(out, "%s %s\n\n%s", info.name.c_str(), settings::kProductVersion,
                     info.usage.c_str());
    } else {
        return false;
    }
    std::fflush(out);
    return true;
}

}  // namespace sentrel
