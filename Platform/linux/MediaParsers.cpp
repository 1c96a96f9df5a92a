/*
 * Reads small text files up to a size cap and turns kernel and udev texts into typed values. The
 * readers hand back raw text or pass errno out, while the parsers work on text alone and touch no
 * files, so either half can be used without the other. The parsers share the trimming, the
 * whole-string integer conversion and the line walker, and nothing is kept between calls.
 * Malformed input ends in a skipped line, a default or an empty optional.
 */
#include "Platform/linux/MediaParsers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace platform::media::linux_detail {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The whole trimmed text must be one number: " 12 " gives 12, while "12a", "+5", empty text and a
// value too large for int give nothing. A minus sign passes, so callers that need zero or more
// check for it themselves.
std::optional<int> toInt(std::string_view text) {
    const std::string digits = trim(text);
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Calls f(line) for each line of the text.
template <typename F>
void forEachLine(std::string_view text, F&& f) {
    // A newline at the very end yields no extra empty line: "a\nb\n" calls f twice. Returning from
    // f ends that line only, not the walk.
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        f(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

}  // namespace

UniqueFd openTextFile(const std::filesystem::path& path, int* error) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd && error) *error = errno;
    return fd;
}

std::optional<std::string> readTextFrom(int fd, int* error) {
    std::string text;
    char buffer[4096];
    while (text.size() < kMaxTextFileBytes) {
        // Reading at the length gathered so far leaves the descriptor's own offset alone, so a
        // later call on the same descriptor starts at byte 0 again without a seek.
        ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = errno;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, std::min<std::size_t>(std::size_t(n), kMaxTextFileBytes - text.size()));
        // A read shorter than asked for ends the file: files on disk, procfs and sysfs give
        // all they have in one read, which spares a poll the read that finds the end.
        if (std::size_t(n) < sizeof buffer) break;
    }
    return text;
}

std::optional<std::string> readTextFile(const std::filesystem::path& path, int* error) {
    UniqueFd fd = openTextFile(path, error);
    if (!fd) return std::nullopt;
    return readTextFrom(fd.get(), error);
}

std::string trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string firstLine(std::string_view text) {
    return trim(text.substr(0, text.find('\n')));
}

std::vector<AlsaCard> parseAsoundCards(std::string_view text) {
    std::vector<AlsaCard> cards;
    forEachLine(text, [&](std::string_view line) {
        if (cards.size() >= kMaxListing) return;
        // The card's first line starts with its number; the second line is indented text.
        auto open = line.find('[');
        auto close = line.find("]:");
        if (open == std::string_view::npos || close == std::string_view::npos || close < open)
            return;
        auto number = toInt(line.substr(0, open));
        if (!number || *number < 0) return;
        AlsaCard card;
        card.number = *number;
        card.id = trim(line.substr(open + 1, close - open - 1));
        std::string_view rest = line.substr(close + 2);
        // The blanks around the dash matter: "HDA-Intel - HDA Intel PCH" splits into "HDA-Intel"
        // and "HDA Intel PCH", not at the hyphen inside the driver name.
        auto dash = rest.find(" - ");
        if (dash == std::string_view::npos) {
            card.name = trim(rest);
        } else {
            card.driver = trim(rest.substr(0, dash));
            card.name = trim(rest.substr(dash + 3));
        }
        cards.push_back(std::move(card));
    });
    return cards;
}

std::optional<PcmInfo> parsePcmInfo(std::string_view text) {
    PcmInfo info;
    forEachLine(text, [&](std::string_view line) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string key = trim(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        if (key == "card") {
            // A number that does not parse becomes -1, which the check after the walk turns into
            // an empty result.
            info.card = toInt(value).value_or(-1);
        } else if (key == "device") {
            info.device = toInt(value).value_or(-1);
        } else if (key == "stream") {
            info.stream = value;
        } else if (key == "id") {
            info.id = value;
        } else if (key == "name") {
            info.name = value;
        }
    });
    if (info.card < 0 || info.device < 0) return std::nullopt;
    return info;
}

SubstreamStatus parseSubstreamStatus(std::string_view text) {
    std::string line = firstLine(text);
    SubstreamStatus status;
    // An empty text counts as closed. Any other first line, such as "no setup", counts as open but
    // not running.
    if (line.empty() || line == "closed") return status;
    status.open = true;
    constexpr std::string_view kState = "state:";
    if (line.compare(0, kState.size(), kState) == 0) {
        status.running = trim(std::string_view(line).substr(kState.size())) == "RUNNING";
    }
    return status;
}

std::optional<std::string> udevProperty(std::string_view record, std::string_view key) {
    std::optional<std::string> found;
    forEachLine(record, [&](std::string_view line) {
        // The first matching line wins; later ones are passed over.
        if (found || line.size() < 2 || line.substr(0, 2) != "E:") return;
        line.remove_prefix(2);
        auto eq = line.find('=');
        if (eq == std::string_view::npos || line.substr(0, eq) != key) return;
        // The value is kept untrimmed and may hold further equals signs: "E:A=b=c" gives "b=c" for
        // A.
        found = std::string(line.substr(eq + 1));
    });
    return found;
}

std::optional<bool> udevSaysCapture(std::string_view record) {
    auto caps = udevProperty(record, "ID_V4L_CAPABILITIES");
    if (!caps) return std::nullopt;
    // The colons on both sides make this a whole-word match, so a longer name that merely contains
    // "capture" does not count.
    return caps->find(":capture:") != std::string::npos;
}

std::optional<DevNumber> parseDevNumber(std::string_view text) {
    std::string line = firstLine(text);
    auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    auto major = toInt(std::string_view(line).substr(0, colon));
    auto minor = toInt(std::string_view(line).substr(colon + 1));
    // Negative parts are refused before the casts, which would turn them into huge unsigned
    // numbers.
    if (!major || !minor || *major < 0 || *minor < 0) return std::nullopt;
    return DevNumber{unsigned(*major), unsigned(*minor)};
}

std::optional<int> numberAfterPrefix(std::string_view name, std::string_view prefix) {
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    std::string_view digits = name.substr(prefix.size());
    // Nine digits reach 999999999 at most, which fits an int. The digit check then refuses the
    // signs and blanks that toInt would let through.
    if (digits.size() > 9) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    return toInt(digits);
}

}  // namespace platform::media::linux_detail
