// The kernel and udev texts the media layer reads: card lists, PCM info, substream status,
// udev records and device numbers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Platform/linux/MediaParsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::media::linux_detail;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parseAsoundCards(text);
    (void)parsePcmInfo(text);
    (void)parseSubstreamStatus(text);
    (void)udevSaysCapture(text);
    (void)parseDevNumber(text);
    (void)numberAfterPrefix(text, "video");
    return 0;
}
