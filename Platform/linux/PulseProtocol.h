#pragma once
// The sound server's native protocol, as far as listing capture streams needs it: packet
// framing, the tagged value encoding, and the replies that list source outputs and clients.
// Everything read from the server is bounded and checked; a malformed reply reads as nothing.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::pulse {

using Bytes = std::vector<std::uint8_t>;
using PropList = std::map<std::string, std::string>;

inline constexpr std::uint32_t kProtocolVersion = 32;
inline constexpr std::uint32_t kVersionMask = 0x0000FFFF;
inline constexpr std::uint32_t kControlChannel = 0xFFFFFFFF;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kCookieSize = 256;
// Far above a listing of hundreds of streams with their properties.
inline constexpr std::size_t kMaxPacket = 4 * 1024 * 1024;

enum Command : std::uint32_t {
    kError = 0,
    kReply = 2,
    kCreateRecordStream = 5,
    kAuth = 8,
    kSetClientName = 9,
    kGetClientInfoList = 28,
    kGetSourceOutputInfoList = 32,
};

class TagWriter {
  public:
    TagWriter& u32(std::uint32_t value);
    TagWriter& string(const std::optional<std::string>& value);
    TagWriter& arbitrary(std::span<const std::uint8_t> data);
    TagWriter& propList(const PropList& properties);
    TagWriter& boolean(bool value);
    TagWriter& sampleSpec(std::uint8_t format, std::uint8_t channels, std::uint32_t rate);
    TagWriter& channelMap(std::span<const std::uint8_t> positions);
    // The packet: header (length, control channel, no offset, no flags) and the values.
    Bytes packet() const;

  private:
    void raw32(std::uint32_t value);
    Bytes data_;
};

class TagReader {
  public:
    explicit TagReader(std::span<const std::uint8_t> data) : data_(data) {}
    bool u32(std::uint32_t& value);
    bool u8(std::uint8_t& value);
    bool u64(std::uint64_t& value);  // 'R' and 'U' (microseconds)
    bool boolean(bool& value);
    bool string(std::optional<std::string>& value);
    bool sampleSpec();
    bool channelMap();
    bool cvolume();
    bool propList(PropList& properties);
    bool formatInfo();
    bool atEnd() const { return pos_ == data_.size(); }

  private:
    bool tag(std::uint8_t expected);
    bool take(std::size_t count, const std::uint8_t*& at);
    bool raw32(std::uint32_t& value);
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

struct PacketHeader {
    std::uint32_t length = 0;
    std::uint32_t channel = 0;
};
// nullopt when the header is short or announces more than kMaxPacket.
std::optional<PacketHeader> parseHeader(std::span<const std::uint8_t> header);

struct ReplyHead {
    std::uint32_t command = 0;  // kReply or kError
    std::uint32_t tag = 0;
};

struct SourceOutput {
    std::uint32_t index = 0;
    std::optional<std::string> name;
    std::uint32_t client = 0xFFFFFFFF;
    PropList properties;
};

struct ClientInfo {
    std::uint32_t index = 0;
    std::optional<std::string> name;
    PropList properties;
};

// A reply's payload after its command and tag, read as the negotiated protocol version
// writes it. nullopt when any entry is malformed.
std::optional<std::vector<SourceOutput>> parseSourceOutputs(std::span<const std::uint8_t> payload,
                                                            std::uint32_t version);
std::optional<std::vector<ClientInfo>> parseClients(std::span<const std::uint8_t> payload,
                                                    std::uint32_t version);

}  // namespace platform::pulse
