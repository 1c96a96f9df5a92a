/*
 * Copies the pattern in one left-to-right pass and splices the arguments in; inserted text is not
 * scanned again, so a percent sign inside an argument stays literal.
 */
#include "Shared/Format.h"

namespace sentrel::detail {

std::string fill(std::string_view pattern, const std::vector<std::string>& args) {
    std::string out;
    out.reserve(pattern.size() + 32);
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '%' && i + 1 < pattern.size()) {
            char k = pattern[i + 1];
            if (k == '%') {
                out += '%';
                ++i;
                continue;
            }
            // The letter picks no conversion: "%d" takes the next text just as "%@" does.
            if ((k == '@' || k == 'd' || k == 's') && next < args.size()) {
                out += args[next++];
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

}  // namespace sentrel::detail
