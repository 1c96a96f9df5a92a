// The service's message decoder: frames from a stream, then requests and replies with their
// class checks, as both ends of a connection run them.
#include <cstddef>
#include <cstdint>

#include "Platform/XPCMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace xpc = platform::xpc;
    xpc::FrameReader reader;
    // Two halves, so frames split across reads are exercised too.
    reader.append({data, size / 2});
    reader.append({data + size / 2, size - size / 2});
    platform::plist::Value message;
    while (reader.next(message) == xpc::FrameReader::Status::Message) {
        if (auto nonce = xpc::decodeHello(message)) (void)xpc::encodeHello(*nonce);
        if (auto request = xpc::decodeRequest(message)) {
            (void)xpc::encodeFrame(xpc::encodeRequest(*request));
        }
        if (auto reply = xpc::decodeReply(message)) {
            for (const auto& signature : xpc::protocolSelectors())
                (void)xpc::replyConforms(*reply, signature);
        }
    }
    return 0;
}
