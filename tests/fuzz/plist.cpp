// Property-list decoding of arbitrary bytes: must never crash, and what decodes must encode
// and decode again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::plist;
    auto v = parse(std::span<const std::uint8_t>(data, size));
    if (!v) return 0;
    auto bin = toBinary(*v);
    auto again = parse(std::span<const std::uint8_t>(bin));
    if (!again) std::abort();
    return 0;
}
