#pragma once
// Fills "%@", "%d" and "%s" placeholders in order with the arguments' text, so messages read
// as they are logged: sformat("XPC: failed to kill %@, with %d", pid, errno).
// "%%" gives a literal percent sign; placeholders without an argument stay as they are.

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel {

namespace detail {
template <typename T>
std::string toText(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "1" : "0";
    } else if constexpr (std::is_convertible_v<T, std::string_view>) {
        return std::string(std::string_view(value));
    } else {
        std::ostringstream out;
        out << value;
        return out.str();
    }
}
std::string fill(std::string_view pattern, const std::vector<std::string>& args);
}  // namespace detail

template <typename... Args>
std::string sformat(std::string_view pattern, const Args&... args) {
    return detail::fill(pattern, {detail::toText(args)...});
}

}  // namespace sentrel
