/*
 * Encodes requests and decodes replies of the sound server's native protocol, where a one-byte tag
 * precedes each value and integers are big-endian. TagWriter appends values to a buffer, and
 * packet() puts the 20-byte header in front. In the other direction parseHeader() checks the
 * announced length, and the two list parsers walk the payload with a TagReader, field by field in
 * wire order. Fields carry no names, so even unwanted ones must be read to reach the next. A
 * failed read may leave the reader partway through a value, so the parsers give up on the whole
 * reply.
 */
#include "Platform/linux/PulseProtocol.h"

#include <cstring>

namespace platform::pulse {

namespace {

// The two booleans are whole values in themselves: no byte follows their tag.
enum Tag : std::uint8_t {
    kTagString = 't',
    kTagStringNull = 'N',
    kTagU32 = 'L',
    kTagU8 = 'B',
    kTagU64 = 'R',
    kTagUsec = 'U',
    kTagSampleSpec = 'a',
    kTagArbitrary = 'x',
    kTagTrue = '1',
    kTagFalse = '0',
    kTagChannelMap = 'm',
    kTagCVolume = 'v',
    kTagPropList = 'P',
    kTagFormatInfo = 'f',
};

// Limits of the protocol itself.
constexpr std::size_t kMaxChannels = 32;
// Bounds the work a single list can cause; one with more entries is refused, not cut short.
constexpr std::size_t kMaxProperties = 1024;

std::uint32_t readBE32(const std::uint8_t* at) {
    return (std::uint32_t(at[0]) << 24) | (std::uint32_t(at[1]) << 16) |
           (std::uint32_t(at[2]) << 8) | std::uint32_t(at[3]);
}

}  // namespace

void TagWriter::raw32(std::uint32_t value) {
    // Highest byte first: 258 is written as 0, 0, 1, 2.
    for (int shift = 24; shift >= 0; shift -= 8) data_.push_back(std::uint8_t(value >> shift));
}

TagWriter& TagWriter::u32(std::uint32_t value) {
    data_.push_back(kTagU32);
    raw32(value);
    return *this;
}

TagWriter& TagWriter::string(const std::optional<std::string>& value) {
    if (!value) {
        data_.push_back(kTagStringNull);
        return *this;
    }
    // The text ends at its first zero byte on the wire, so the value must not contain one.
    data_.push_back(kTagString);
    data_.insert(data_.end(), value->begin(), value->end());
    data_.push_back(0);
    return *this;
}

TagWriter& TagWriter::arbitrary(std::span<const std::uint8_t> bytes) {
    data_.push_back(kTagArbitrary);
    raw32(static_cast<std::uint32_t>(bytes.size()));
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
}

// Each entry is a key, the value's length as a tagged integer, then the value as a blob that
// states its length again. A null string in place of a key ends the list.
TagWriter& TagWriter::propList(const PropList& properties) {
    data_.push_back(kTagPropList);
    for (const auto& [key, value] : properties) {
        string(key);
        std::vector<std::uint8_t> bytes(value.begin(), value.end());
        // The terminating zero counts towards the length, so "abc" is sent as 4 bytes.
        bytes.push_back(0);
        u32(static_cast<std::uint32_t>(bytes.size()));
        arbitrary(bytes);
    }
    string(std::nullopt);
    return *this;
}

TagWriter& TagWriter::boolean(bool value) {
    data_.push_back(value ? kTagTrue : kTagFalse);
    return *this;
}

TagWriter& TagWriter::sampleSpec(std::uint8_t format, std::uint8_t channels, std::uint32_t rate) {
    data_.push_back(kTagSampleSpec);
    data_.push_back(format);
    data_.push_back(channels);
    raw32(rate);
    return *this;
}

TagWriter& TagWriter::channelMap(std::span<const std::uint8_t> positions) {
    data_.push_back(kTagChannelMap);
    // The count has a single byte, and the reader accepts no more than 32 channels.
    data_.push_back(static_cast<std::uint8_t>(positions.size()));
    data_.insert(data_.end(), positions.begin(), positions.end());
    return *this;
}

// The length covers the values but not the header: a lone u32 makes 5 bytes of values, so the
// header says 5 and the packet is 25 bytes long. The writer is left unchanged.
Bytes TagWriter::packet() const {
    TagWriter header;
    header.raw32(static_cast<std::uint32_t>(data_.size()));
    header.raw32(kControlChannel);
    header.raw32(0);
    header.raw32(0);
    header.raw32(0);
    Bytes out = std::move(header.data_);
    out.insert(out.end(), data_.begin(), data_.end());
    return out;
}

bool TagReader::take(std::size_t count, const std::uint8_t*& at) {
    // pos_ does not pass the end, so the subtraction cannot wrap, whereas pos_ + count could with
    // a huge count from the server.
    if (count > data_.size() - pos_) return false;
    at = data_.data() + pos_;
    pos_ += count;
    return true;
}

// Moves on only when the tag matches, which lets callers try one tag after another at the same
// place.
bool TagReader::tag(std::uint8_t expected) {
    if (pos_ >= data_.size() || data_[pos_] != expected) return false;
    ++pos_;
    return true;
}

bool TagReader::raw32(std::uint32_t& value) {
    const std::uint8_t* at;
    if (!take(4, at)) return false;
    value = readBE32(at);
    return true;
}

bool TagReader::u32(std::uint32_t& value) {
    return tag(kTagU32) && raw32(value);
}

bool TagReader::u8(std::uint8_t& value) {
    const std::uint8_t* at;
    if (!tag(kTagU8) || !take(1, at)) return false;
    value = *at;
    return true;
}

bool TagReader::u64(std::uint64_t& value) {
    // Plain 64-bit numbers and microsecond times differ only in their tag; both are two 32-bit
    // halves, the high one first.
    if (!tag(kTagU64) && !tag(kTagUsec)) return false;
    std::uint32_t high, low;
    if (!raw32(high) || !raw32(low)) return false;
    value = (std::uint64_t(high) << 32) | low;
    return true;
}

bool TagReader::boolean(bool& value) {
    if (tag(kTagTrue)) {
        value = true;
        return true;
    }
    if (tag(kTagFalse)) {
        value = false;
        return true;
    }
    return false;
}

bool TagReader::string(std::optional<std::string>& value) {
    // A null string is a success with no value, distinct from an empty string, which is present
    // with length 0.
    if (tag(kTagStringNull)) {
        value.reset();
        return true;
    }
    if (!tag(kTagString)) return false;
    // The search stops at the end of the data, so text without a terminator is refused instead of
    // being read past the buffer.
    const void* end = std::memchr(data_.data() + pos_, 0, data_.size() - pos_);
    if (!end) return false;
    auto* stop = static_cast<const std::uint8_t*>(end);
    value.emplace(reinterpret_cast<const char*>(data_.data() + pos_),
                  static_cast<std::size_t>(stop - (data_.data() + pos_)));
    pos_ = static_cast<std::size_t>(stop - data_.data()) + 1;
    return true;
}

bool TagReader::sampleSpec() {
    const std::uint8_t* at;
    // One byte of format, one of channels and four of rate.
    return tag(kTagSampleSpec) && take(6, at);
}

bool TagReader::channelMap() {
    const std::uint8_t* at;
    if (!tag(kTagChannelMap) || !take(1, at)) return false;
    std::size_t channels = *at;
    return channels <= kMaxChannels && take(channels, at);
}

bool TagReader::cvolume() {
    const std::uint8_t* at;
    if (!tag(kTagCVolume) || !take(1, at)) return false;
    std::size_t channels = *at;
    // Each channel's volume takes 4 bytes, so stereo needs 8 after the count.
    return channels <= kMaxChannels && take(channels * 4, at);
}

bool TagReader::propList(PropList& properties) {
    if (!tag(kTagPropList)) return false;
    for (std::size_t count = 0;; ++count) {
        std::optional<std::string> key;
        if (!string(key)) return false;
        if (!key) return true;
        std::uint32_t length, arbitraryLength;
        const std::uint8_t* at;
        // The limit is tested after the end marker, so exactly 1024 entries pass and one more
        // fails. Both lengths must agree before the bytes are taken.
        if (count == kMaxProperties || key->empty() || !u32(length) || !tag(kTagArbitrary) ||
            !raw32(arbitraryLength) || arbitraryLength != length || !take(length, at))
            return false;
        // Text values carry their terminating zero.
        std::size_t size = length;
        // Only one zero is removed: the 5 bytes of "1234" and its terminator become "1234", and a
        // value of length 0 stays empty. A repeated key keeps its last value.
        if (size > 0 && at[size - 1] == 0) --size;
        properties[*key] = std::string(reinterpret_cast<const char*>(at), size);
    }
}

bool TagReader::formatInfo() {
    std::uint8_t encoding;
    PropList ignored;
    return tag(kTagFormatInfo) && u8(encoding) && propList(ignored);
}

std::optional<PacketHeader> parseHeader(std::span<const std::uint8_t> header) {
    if (header.size() < kHeaderSize) return std::nullopt;
    PacketHeader parsed{readBE32(header.data()), readBE32(header.data() + 4)};
    // Refused here, before a caller would set aside memory for the body. A length of exactly
    // kMaxPacket passes.
    if (parsed.length > kMaxPacket) return std::nullopt;
    return parsed;
}

std::optional<std::vector<SourceOutput>> parseSourceOutputs(std::span<const std::uint8_t> payload,
                                                            std::uint32_t version) {
    // An empty payload is a valid answer and gives an empty list, not nullopt.
    TagReader reader(payload);
    std::vector<SourceOutput> outputs;
    while (!reader.atEnd()) {
        SourceOutput output;
        std::uint32_t ownerModule, source;
        std::uint64_t bufferUsec, sourceUsec;
        std::optional<std::string> resampleMethod, driver;
        if (!reader.u32(output.index) || !reader.string(output.name) || !reader.u32(ownerModule) ||
            !reader.u32(output.client) || !reader.u32(source) || !reader.sampleSpec() ||
            !reader.channelMap() || !reader.u64(bufferUsec) || !reader.u64(sourceUsec) ||
            !reader.string(resampleMethod) || !reader.string(driver))
            return std::nullopt;
        // Later versions append fields to each entry. At version 20, say, the properties and one
        // flag are read but not the volume group; with the wrong version the next entry would
        // start in the middle of this one.
        if (version >= 13 && !reader.propList(output.properties)) return std::nullopt;
        bool flag;
        if (version >= 19 && !reader.boolean(flag)) return std::nullopt;  // corked
        if (version >= 22 && (!reader.cvolume() || !reader.boolean(flag) || !reader.boolean(flag) ||
                              !reader.boolean(flag) || !reader.formatInfo()))
            return std::nullopt;
        outputs.push_back(std::move(output));
    }
    return outputs;
}

std::optional<std::vector<ClientInfo>> parseClients(std::span<const std::uint8_t> payload,
                                                    std::uint32_t version) {
    TagReader reader(payload);
    std::vector<ClientInfo> clients;
    // Entries follow each other without a count, so the loop runs until the payload is used up; a
    // partial entry at the end fails the whole list.
    while (!reader.atEnd()) {
        ClientInfo client;
        std::uint32_t ownerModule;
        std::optional<std::string> driver;
        if (!reader.u32(client.index) || !reader.string(client.name) || !reader.u32(ownerModule) ||
            !reader.string(driver))
            return std::nullopt;
        if (version >= 13 && !reader.propList(client.properties)) return std::nullopt;
        clients.push_back(std::move(client));
    }
    return clients;
}

}  // namespace platform::pulse
