// Answers of the hub servers and of the update server as the receivers read them from their
// socket. The first byte chooses the receiver (p2s, p2ps, the update monitor's) and whether the
// rest is sent as it is or is taken as a 12-byte header and a plaintext body that is first
// encrypted under the header's key, as a hub would, so that the decoders behind the cipher see
// well-formed and malformed bodies alike.
#include <cstdint>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "p2scommand/P2SCommandFactory.h"
#include "p2scommand/P2SMessage.h"
#include "p2scommand/UpdateP2SCommandFactory.h"

using namespace tarn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> wire(data + 1, data + size);
    if (mode & 0x4) {
        const uint32_t length = static_cast<uint32_t>(wire.size());
        wire.resize(wire.size() + 64);
        uint32_t total = 0;
        if (P2SMessage::seal(wire.data(), length, static_cast<uint32_t>(wire.size()), true,
                             total) != P2SMessage::SealStatus::ok)
            return 0;
        wire.resize(total);
    }
    UniqueFd fd = fuzz::socket_with_bytes(wire.data(), wire.size());
    constexpr int kTimeoutMs = 2000;  // never reached: the stream ends after the input
    switch (mode & 0x3) {
        case 0:
            if (auto command = P2SCommandFactory::recv_p2s_command(fd.get(), kTimeoutMs))
                (void)command->describe();
            break;
        case 1:
            if (auto command = P2SCommandFactory::recv_p2ps_command(fd.get(), kTimeoutMs))
                (void)command->to_string();
            break;
        default:
            if (auto command = UpdateP2SCommandFactory::recv_p2s_command(fd.get(), kTimeoutMs))
                (void)command->describe();
            break;
    }
    return 0;
}
