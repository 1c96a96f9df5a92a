// The allow-list reader and the remove walk over whatever the file holds.
#include <cstddef>
#include <cstdint>

#include "SentrelXPC/WhitelistStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto list = sentrel::WhitelistStore::parseList({data, size});
    if (!list) return 0;
    sentrel::WhitelistStore::removeEntries(*list, "/usr/bin/app", 2);
    (void)platform::plist::toXml(platform::plist::Value(*list));
    return 0;
}
