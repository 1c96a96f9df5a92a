// Frames, message records and the class table of the service interface.

#include "Platform/XPCMessage.h"

#include <algorithm>

namespace platform::xpc {

namespace {

const char* const kSerial = "serial";
const char* const kSelector = "selector";
const char* const kArguments = "arguments";
const char* const kReplyTo = "replyTo";
const char* const kValues = "values";
// A nil reply value travels as a dictionary whose single entry is this key with the value true,
// because a property list has no null of its own.
const char* const kNullMarker = "$null";
const char* const kNonce = "nonce";
// A reader keeps no more than this once its frames are consumed.
constexpr std::size_t kKeptCapacity = 64 * 1024;

// Only the exact shape counts: one entry, the marker key, a boolean true. A dictionary with a
// second key, or with the integer 1 in place of true, is an ordinary value.
bool isNullMarker(const plist::Value& v) {
    auto d = v.dictionary();
    if (!d || d->size() != 1) return false;
    auto it = d->find(kNullMarker);
    return it != d->end() && it->second.is(plist::Type::Boolean) && it->second.boolean() == true;
}

// Each type maps to one bit, so a signature can allow several classes and be tested with a single
// AND. Integers, reals and booleans share the number bit. A type outside the switch yields 0,
// which matches no signature.
unsigned classOf(const plist::Value& v) {
    switch (v.type()) {
        case plist::Type::String:
            return kClassString;
        case plist::Type::Integer:
        case plist::Type::Real:
        case plist::Type::Boolean:
            return kClassNumber;
        case plist::Type::Date:
            return kClassDate;
        case plist::Type::Data:
            return kClassData;
        case plist::Type::Array:
            return kClassArray;
        case plist::Type::Dictionary:
            return kClassDictionary;
    }
    return 0;
}

// The same mask is applied to a container and, by recursion, to everything in it. An array of
// numbers therefore needs both the array and the number bit: with that mask [1, 2] fits, [1, "a"]
// fails at "a", and a bare 1 fits too. Empty containers fit if their own bit is set; dictionary
// keys are not checked.
bool fits(const plist::Value& v, unsigned classes) {
    if (!(classOf(v) & classes)) return false;
    if (auto a = v.array()) {
        return std::all_of(a->begin(), a->end(), [&](const auto& e) { return fits(e, classes); });
    }
    if (auto d = v.dictionary()) {
        return std::all_of(d->begin(), d->end(),
                           [&](const auto& kv) { return fits(kv.second, classes); });
    }
    return true;
}

// A row holds the selector, its argument signatures, whether it replies, and the signatures of the
// reply values. The reply part of a name is not an argument: "whitelistProcess:device:reply:" has
// three colons but takes two arguments.
std::vector<SelectorSignature> makeTable() {
    const ValueSignature number{kClassNumber, false};
    const ValueSignature string{kClassString, false};
    // Replies of the two process queries: a mutable array of numbers, or nil.
    const ValueSignature processes{kClassArray | kClassNumber, true};
    return {
        {"initialize:", {}, true, {}},
        {"heartBeat:", {}, true, {number}},
        {"getAudioProcs:", {}, true, {processes}},
        {"getVideoProcs:reply:", {number}, true, {processes}},
        {"updateVideoStatus:reply:", {number}, true, {}},
        {"updateAudioStatus:reply:", {number}, true, {}},
        {"whitelistProcess:device:reply:", {string, number}, true, {number}},
        {"unWhitelistProcess:device:reply:", {string, number}, true, {number}},
        {"killProcess:reply:", {number}, true, {number}},
        {"exit", {}, false, {}},
    };
}

}  // namespace

// A frame is the body's length, high byte first, followed by the body. A body of 300 bytes gets
// the header 00 00 01 2C. The sizes refused here, zero and anything above kMaxFrameBytes, are the
// ones FrameReader::next() treats as fatal, so both limits must change together.
std::optional<std::vector<std::uint8_t>> encodeFrame(const plist::Value& message) {
    std::vector<std::uint8_t> body = plist::toBinary(message);
    if (body.empty() || body.size() > kMaxFrameBytes) return std::nullopt;
    std::vector<std::uint8_t> frame(kFrameHeaderBytes);
    const auto n = static_cast<std::uint32_t>(body.size());
    frame[0] = static_cast<std::uint8_t>(n >> 24);
    frame[1] = static_cast<std::uint8_t>(n >> 16);
    frame[2] = static_cast<std::uint8_t>(n >> 8);
    frame[3] = static_cast<std::uint8_t>(n);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
    // After a bad frame the start of the next one is unknown, so later bytes are dropped instead
    // of piling up.
    if (failed_) return;
    // Drop what was consumed before growing, so a long-lived stream stays small.
    if (offset_ > 0 && offset_ == buffer_.size()) {
        buffer_.clear();
        // clear() keeps the capacity, so one large frame would otherwise hold its memory for as
        // long as the stream lives.
        if (buffer_.capacity() > kKeptCapacity) buffer_.shrink_to_fit();
        offset_ = 0;
    } else if (offset_ > kMaxFrameBytes) {
        // The consumed prefix is cut only once it is longer than the largest frame, so small
        // frames do not each cost a move of the tail.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Takes at most one message per call. One append() may complete several frames, so a caller
// repeats this until it gets NeedMore. The output is written only with Message, and Invalid is
// final.
FrameReader::Status FrameReader::next(plist::Value& out) {
    if (failed_) return Status::Invalid;
    const std::size_t available = buffer_.size() - offset_;
    if (available < kFrameHeaderBytes) return Status::NeedMore;
    const std::uint8_t* p = buffer_.data() + offset_;
    // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would
    // not fit after moving 24 bits.
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                               (std::size_t{p[2]} << 8) | std::size_t{p[3]};
    // Checked before waiting or reserving, so a header cannot ask for more memory than one full
    // frame.
    if (length == 0 || length > kMaxFrameBytes) {
        failed_ = true;
        return Status::Invalid;
    }
    if (available - kFrameHeaderBytes < length) {
        // Room for the announced frame at once, not twice over by doubling.
        if (offset_ > 0) {
            // This moves the bytes that p points at, so p must not be used again in this branch.
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
            offset_ = 0;
        }
        buffer_.reserve(kFrameHeaderBytes + length);
        return Status::NeedMore;
    }
    auto value = plist::parse(std::span<const std::uint8_t>(p + kFrameHeaderBytes, length));
    offset_ += kFrameHeaderBytes + length;
    if (!value || !value->is(plist::Type::Dictionary)) {
        failed_ = true;
        return Status::Invalid;
    }
    out = std::move(*value);
    return Status::Message;
}

const std::vector<SelectorSignature>& protocolSelectors() {
    // Built on first use and never changed, so the pointers findSelector() hands out stay valid.
    static const std::vector<SelectorSignature> table = makeTable();
    return table;
}

const SelectorSignature* findSelector(std::string_view name) {
    for (const auto& s : protocolSelectors()) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

// A null pointer stands for nil and passes only where the signature is nullable.
bool conforms(const plist::Value* value, const ValueSignature& signature) {
    if (!value) return signature.nullable;
    return fits(*value, signature.classes);
}

plist::Value encodeHello(const Nonce& nonce) {
    return plist::Dictionary{{kNonce, plist::Data(nonce.begin(), nonce.end())}};
}

// The one entry must be the nonce with exactly kNonceBytes bytes. The size test also keeps the
// copy below within the fixed array.
std::optional<Nonce> decodeHello(const plist::Value& message) {
    auto d = message.dictionary();
    if (!d || d->size() != 1) return std::nullopt;
    auto value = message.find(kNonce);
    const plist::Data* bytes = value ? value->data() : nullptr;
    if (!bytes || bytes->size() != kNonceBytes) return std::nullopt;
    Nonce nonce{};
    std::copy(bytes->begin(), bytes->end(), nonce.begin());
    return nonce;
}

plist::Value encodeRequest(const Request& request) {
    return plist::Dictionary{
        {kSerial, request.serial}, {kSelector, request.selector}, {kArguments, request.arguments}};
}

// Nil values become markers rather than being left out, so positions survive: {5, nil} is sent as
// [5, {"$null": true}].
plist::Value encodeReply(const Reply& reply) {
    plist::Array values;
    for (const auto& v : reply.values) {
        values.push_back(v ? *v : plist::Value(plist::Dictionary{{kNullMarker, true}}));
    }
    return plist::Dictionary{{kReplyTo, reply.replyTo}, {kValues, std::move(values)}};
}

// Returns only requests that match a table row in name, argument count and argument classes. Three
// entries plus three successful lookups also rule out unknown keys.
std::optional<Request> decodeRequest(const plist::Value& message) {
    auto d = message.dictionary();
    if (!d || d->size() != 3) return std::nullopt;
    auto serial = message.find(kSerial);
    auto selector = message.find(kSelector);
    auto arguments = message.find(kArguments);
    if (!serial || !serial->is(plist::Type::Integer) || !selector || !selector->string() ||
        !arguments || !arguments->array()) {
        return std::nullopt;
    }
    const SelectorSignature* signature = findSelector(*selector->string());
    if (!signature) return std::nullopt;
    const plist::Array& args = *arguments->array();
    if (args.size() != signature->arguments.size()) return std::nullopt;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Arguments have no nil. The marker is refused by name because it is itself a dictionary
        // and could pass a signature that allows dictionaries and numbers.
        if (isNullMarker(args[i]) || !conforms(&args[i], signature->arguments[i]))
            return std::nullopt;
    }
    return Request{*serial->integer(), *selector->string(), args};
}

// Checks the shape alone, since a reply does not name its selector. The values still have to go
// through replyConforms() with the signature of the request they answer.
std::optional<Reply> decodeReply(const plist::Value& message) {
    auto d = message.dictionary();
    if (!d || d->size() != 2) return std::nullopt;
    auto replyTo = message.find(kReplyTo);
    auto values = message.find(kValues);
    if (!replyTo || !replyTo->is(plist::Type::Integer) || !values || !values->array()) {
        return std::nullopt;
    }
    Reply reply{*replyTo->integer(), {}};
    for (const auto& v : *values->array()) {
        if (isNullMarker(v))
            reply.values.emplace_back(std::nullopt);
        else
            reply.values.emplace_back(v);
    }
    return reply;
}

// A selector without a reply accepts none, not even an empty one. A nil passes for
// "getAudioProcs:", whose value is nullable, and fails for "heartBeat:".
bool replyConforms(const Reply& reply, const SelectorSignature& signature) {
    if (!signature.hasReply || reply.values.size() != signature.replyValues.size()) return false;
    for (std::size_t i = 0; i < reply.values.size(); ++i) {
        const auto& v = reply.values[i];
        if (!conforms(v ? &*v : nullptr, signature.replyValues[i])) return false;
    }
    return true;
}

}  // namespace platform::xpc
