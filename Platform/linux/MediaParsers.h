#pragma once
// Parsers for the kernel and udev texts the Linux media layer reads. Every input is bounded
// by the caller's read cap and every parser takes arbitrary bytes.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/UniqueFd.h"

namespace platform::media::linux_detail {

// Largest kernel or udev text file we read.
inline constexpr std::size_t kMaxTextFileBytes = 64 * 1024;
// Most entries we look at in one listing (cards, PCMs, substreams, processes' fds).
inline constexpr std::size_t kMaxListing = 4096;

// Whole file up to the cap; nullopt when it cannot be read. An error number goes to `error`.
std::optional<std::string> readTextFile(const std::filesystem::path& path, int* error = nullptr);
// The same in two steps, for a file kept open: a read from the start makes procfs and sysfs
// files afresh.
UniqueFd openTextFile(const std::filesystem::path& path, int* error = nullptr);
std::optional<std::string> readTextFrom(int fd, int* error = nullptr);
// The first line, without surrounding blanks.
std::string firstLine(std::string_view text);
std::string trim(std::string_view text);

struct AlsaCard {
    int number = -1;
    std::string id;      // the short id in brackets
    std::string driver;  // before " - "
    std::string name;    // after " - "
};
// /proc/asound/cards: " 0 [PCH            ]: HDA-Intel - HDA Intel PCH" plus a second line.
std::vector<AlsaCard> parseAsoundCards(std::string_view text);

struct PcmInfo {
    int card = -1;
    int device = -1;
    std::string stream;  // "CAPTURE" or "PLAYBACK"
    std::string id;
    std::string name;
};
// /proc/asound/cardN/pcmMc/info ("key: value" lines); nullopt without card and device.
std::optional<PcmInfo> parsePcmInfo(std::string_view text);

struct SubstreamStatus {
    bool open = false;     // anything but "closed"
    bool running = false;  // "state: RUNNING"
};
// /proc/asound/cardN/pcmMc/subK/status: "closed", "no setup" or "state: NAME" first.
SubstreamStatus parseSubstreamStatus(std::string_view text);

// Value of "E:KEY=value" in a udev database record.
std::optional<std::string> udevProperty(std::string_view record, std::string_view key);
// Whether ID_V4L_CAPABILITIES lists "capture"; nullopt when the record does not say.
std::optional<bool> udevSaysCapture(std::string_view record);

// "81:3" -> {81, 3}.
struct DevNumber {
    unsigned major = 0;
    unsigned minor = 0;
};
std::optional<DevNumber> parseDevNumber(std::string_view text);

// N of a name "<prefix>N" with only digits after the prefix.
std::optional<int> numberAfterPrefix(std::string_view name, std::string_view prefix);

}  // namespace platform::media::linux_detail
