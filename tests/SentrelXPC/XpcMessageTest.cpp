// Frames and the class table of the service interface.

#include <gtest/gtest.h>

#include "Platform/XPCMessage.h"

namespace platform::xpc {
namespace {

namespace pl = platform::plist;

// Builds a frame's length prefix by hand, most significant byte first, so header(4) gives 00 00 00
// 04. A case can thus announce a length that no body backs up.
std::vector<std::uint8_t> header(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

TEST(FrameReader, CutsAStreamIntoMessagesWhateverTheReadSizes) {
    auto a = *encodeFrame(encodeRequest({1, "heartBeat:", {}}));
    auto b = *encodeFrame(encodeReply({1, {pl::Value(pl::Array{1, 2}), std::nullopt}}));
    // The two frames lie back to back with nothing between them, so only each length prefix tells
    // where one message ends.
    std::vector<std::uint8_t> stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    FrameReader reader;
    std::vector<pl::Value> got;
    // Feeding single bytes splits both the prefix and the body at every possible point. The inner
    // loop drains the reader after each append, as one append may in general complete more than
    // one message.
    for (std::uint8_t byte : stream) {
        reader.append({&byte, 1});
        pl::Value m;
        while (reader.next(m) == FrameReader::Status::Message) got.push_back(m);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(decodeRequest(got[0])->selector, "heartBeat:");
    auto reply = decodeReply(got[1]);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->values[0], pl::Value(pl::Array{1, 2}));
    EXPECT_EQ(reply->values[1], std::nullopt);  // nil survives as nil
}

TEST(FrameReader, RefusesOversizeUndecodableAndNonDictionaryFrames) {
    // A well-formed property list within the size limit, so the kind of its root is the only
    // ground for refusing it.
    auto arrayBody = pl::toBinary(pl::Array{1});
    std::vector<std::uint8_t> arrayFrame = header(static_cast<std::uint32_t>(arrayBody.size()));
    arrayFrame.insert(arrayFrame.end(), arrayBody.begin(), arrayBody.end());
    std::vector<std::uint8_t> garbage = header(4);
    // Exactly the four bytes that the prefix promises. The frame is complete, and the refusal
    // comes from decoding, not from waiting for more.
    garbage.insert(garbage.end(), {'j', 'u', 'n', 'k'});
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases{
        {"over 1 MiB", header(kMaxFrameBytes + 1)},
        {"zero length", header(0)},
        {"undecodable", garbage},
        {"array root", arrayFrame},
    };
    for (const auto& [name, bytes] : cases) {
        FrameReader reader;
        reader.append(bytes);
        pl::Value m;
        EXPECT_EQ(reader.next(m), FrameReader::Status::Invalid) << name;
        // Once broken, a stream stays broken.
        auto good = *encodeFrame(encodeRequest({1, "exit", {}}));
        // After a bad frame nothing tells where the next one starts, so even a valid frame
        // appended now must not be decoded.
        reader.append(good);
        EXPECT_EQ(reader.next(m), FrameReader::Status::Invalid) << name;
    }
    // Exactly at the cap is still a frame (it merely has to arrive).
    FrameReader reader;
    reader.append(header(kMaxFrameBytes));
    pl::Value m;
    EXPECT_EQ(reader.next(m), FrameReader::Status::NeedMore);
    // The payload alone fills the cap and the encoding around it goes over, so the sending side
    // gives no frame at all instead of one its peer would refuse.
    EXPECT_EQ(encodeFrame(pl::Dictionary{{"x", pl::Data(kMaxFrameBytes)}}), std::nullopt);
}

TEST(Requests, DecodeOnlyKnownSelectorsWithDeclaredClasses) {
    // The round trip puts the checking on decodeRequest: encodeRequest also encodes the bad
    // selectors and arguments below.
    auto request = [](const char* selector, pl::Array args) {
        return decodeRequest(encodeRequest({7, selector, std::move(args)}));
    };
    EXPECT_TRUE(request("whitelistProcess:device:reply:", {"/usr/bin/app", 2}));
    EXPECT_TRUE(request("getVideoProcs:reply:", {true}));
    // Decoding checks the class and not the range. -1 is a number, so it passes here.
    EXPECT_TRUE(request("killProcess:reply:", {-1}));
    // Each row breaks one rule. The reply block is part of the selector but not of the arguments:
    // killProcess:reply: takes one value and heartBeat: takes none. An argument may not be nil,
    // though a reply value may.
    struct Case {
        const char* name;
        const char* selector;
        pl::Array args;
    } bad[] = {
        {"unknown selector", "removeEverything:", {}},
        {"string for a number", "killProcess:reply:", {"42"}},
        {"number for a string", "whitelistProcess:device:reply:", {5, 2}},
        {"array for a number", "updateVideoStatus:reply:", {pl::Array{1}}},
        {"nil argument", "killProcess:reply:", {pl::Dictionary{{"$null", true}}}},
        {"missing argument", "whitelistProcess:device:reply:", {"/a"}},
        {"extra argument", "heartBeat:", {1}},
    };
    for (const auto& c : bad) EXPECT_FALSE(request(c.selector, c.args)) << c.name;
    // Shape: a serial that is no integer, extra keys.
    EXPECT_FALSE(decodeRequest(
        pl::Dictionary{{"serial", "1"}, {"selector", "exit"}, {"arguments", pl::Array{}}}));
    EXPECT_FALSE(decodeRequest(pl::Dictionary{
        {"serial", 1}, {"selector", "exit"}, {"arguments", pl::Array{}}, {"more", 1}}));
}

TEST(Replies, ConformToTheClassesTheClientDeclared) {
    // The signatures differ in what a reply may hold: a list of numbers or nil, one boolean that
    // may not be nil, and no values at all.
    const SelectorSignature& procs = *findSelector("getVideoProcs:reply:");
    const SelectorSignature& beat = *findSelector("heartBeat:");
    const SelectorSignature& init = *findSelector("initialize:");
    auto reply = [](std::vector<std::optional<pl::Value>> v) { return Reply{1, std::move(v)}; };
    EXPECT_TRUE(replyConforms(reply({pl::Value(pl::Array{1, 2})}), procs));
    EXPECT_TRUE(replyConforms(reply({pl::Value(pl::Array{})}), procs));
    EXPECT_TRUE(replyConforms(reply({std::nullopt}), procs));
    EXPECT_TRUE(replyConforms(reply({pl::Value(true)}), beat));
    // An empty reply is right for a selector whose reply block takes no values. That is not the
    // same as having no reply block, as the last check shows.
    EXPECT_TRUE(replyConforms(reply({}), init));
    // The elements are checked as well as the array around them.
    EXPECT_FALSE(replyConforms(reply({pl::Value(pl::Array{"1"})}), procs));
    EXPECT_FALSE(replyConforms(reply({pl::Value(pl::Array{pl::Dictionary{}})}), procs));
    EXPECT_FALSE(replyConforms(reply({std::nullopt}), beat));
    EXPECT_FALSE(replyConforms(reply({pl::Value("YES")}), beat));
    EXPECT_FALSE(replyConforms(reply({pl::Value(true), pl::Value(true)}), beat));
    EXPECT_FALSE(replyConforms(reply({}), *findSelector("exit")));  // exit has no reply
}

}  // namespace
}  // namespace platform::xpc
