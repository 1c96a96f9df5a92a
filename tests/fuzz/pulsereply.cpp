// The sound server's replies as the service reads them. First byte: which reply (0 capture
// streams, 1 clients, 2 a packet header); second byte: the negotiated protocol version.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Platform/linux/PulseProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::span<const std::uint8_t> payload(data + 2, size - 2);
    std::uint32_t version = data[1];
    switch (data[0] % 3) {
        case 0:
            platform::pulse::parseSourceOutputs(payload, version);
            break;
        case 1:
            platform::pulse::parseClients(payload, version);
            break;
        default:
            platform::pulse::parseHeader(payload);
            break;
    }
    return 0;
}
