#pragma once
// The wire form of service messages: each frame is a 4-byte big-endian length followed by a
// binary property list whose root is a dictionary, one request or one reply per frame.
//
//   request: {"serial": n, "selector": "killProcess:reply:", "arguments": [...]}
//   reply:   {"replyTo": n, "values": [...]}
//
//   hello:   {"nonce": <16 bytes>}   the service's first frame, and the client's first frame
//
// A nil reply value (a process query that found no daemon) travels as the dictionary
// {"$null": true}. Every selector has a fixed table of argument and reply classes; anything
// outside it is refused, and the connection that sent it is closed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/PropertyList.h"

namespace platform::xpc {

inline constexpr std::size_t kMaxFrameBytes = 1024 * 1024;
inline constexpr std::size_t kFrameHeaderBytes = 4;
inline constexpr std::size_t kNonceBytes = 16;
using Nonce = std::array<std::uint8_t, kNonceBytes>;

// nullopt when the encoded message would exceed the frame cap.
std::optional<std::vector<std::uint8_t>> encodeFrame(const plist::Value& message);

// Collects bytes from a stream and cuts them into decoded messages.
class FrameReader {
  public:
    enum class Status { NeedMore, Message, Invalid };
    void append(std::span<const std::uint8_t> bytes);
    // Message: `out` holds the next message. Invalid: a frame over the cap, one that does not
    // decode or whose root is no dictionary; the stream cannot be trusted after it.
    Status next(plist::Value& out);
    // Bytes held for frames not yet complete.
    std::size_t buffered() const { return buffer_.size() - offset_; }

  private:
    std::vector<std::uint8_t> buffer_;
    std::size_t offset_ = 0;
    bool failed_ = false;
};

// Classes a value may have, as a client or the service declares them.
enum ClassMask : unsigned {
    kClassString = 1u << 0,
    kClassNumber = 1u << 1,  // integer, real or boolean
    kClassArray = 1u << 2,
    kClassDictionary = 1u << 3,
    kClassData = 1u << 4,
    kClassDate = 1u << 5,
};

struct ValueSignature {
    unsigned classes = 0;   // the value and, inside collections, every element
    bool nullable = false;  // nil allowed
};

struct SelectorSignature {
    std::string_view name;
    std::vector<ValueSignature> arguments;
    bool hasReply = false;
    std::vector<ValueSignature> replyValues;
};

// The service interface's ten requests, in declaration order.
const std::vector<SelectorSignature>& protocolSelectors();
const SelectorSignature* findSelector(std::string_view name);

// True when the value (nullptr = nil) and everything inside it fits the signature.
bool conforms(const plist::Value* value, const ValueSignature& signature);

struct Request {
    std::int64_t serial = 0;
    std::string selector;
    plist::Array arguments;
};

struct Reply {
    std::int64_t replyTo = 0;
    std::vector<std::optional<plist::Value>> values;  // nullopt = nil
};

plist::Value encodeHello(const Nonce& nonce);
// nullopt when the message is not exactly a hello.
std::optional<Nonce> decodeHello(const plist::Value& message);

plist::Value encodeRequest(const Request& request);
plist::Value encodeReply(const Reply& reply);
// nullopt when the message is not shaped as a request of a known selector with arguments of
// the declared classes.
std::optional<Request> decodeRequest(const plist::Value& message);
// Checks the shape only; the reply's classes are checked against its request's selector.
std::optional<Reply> decodeReply(const plist::Value& message);
bool replyConforms(const Reply& reply, const SelectorSignature& signature);

}  // namespace platform::xpc
