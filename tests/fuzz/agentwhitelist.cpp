// The agent's reading of allow-list bytes into entries.
#include <cstddef>
#include <cstdint>
#include <span>

#include "LoginItem/Whitelist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)sentrel::parseWhitelist(std::span<const std::uint8_t>(data, size));
    return 0;
}
