// The peer command factory on its own: the input's first byte is the length of the framing
// header that follows it, the rest is the body. A command that decodes must encode to exactly
// the length it announces, and its encoding must decode to the same bytes.
#include <cstdint>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "p2pcommand/P2PCommandFactory.h"
#include "p2pcommand/P2PProtocol.h"

using namespace tarn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

namespace {

uint32_t word(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}

// Version, sequence (p2p40 only) and body length, then the body.
P2PCommandPtr decode_frame(const std::vector<uint8_t>& frame) {
    if (frame.size() < 8)
        return nullptr;
    const size_t header = is_p2p40_version(word(frame, 0)) ? 12 : 8;
    if (frame.size() <= header || word(frame, header - 4) != frame.size() - header)
        return nullptr;
    return P2PCommandFactory::create(frame.data(), static_cast<int32_t>(header - 4),
                                     frame.data() + header,
                                     static_cast<int32_t>(frame.size() - header));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t header_length = std::min<size_t>(data[0] % 22, size - 1);
    const uint8_t* header = data + 1;
    const uint8_t* body = header + header_length;
    const size_t body_length = size - 1 - header_length;
    P2PCommandPtr command = P2PCommandFactory::create(header, static_cast<int32_t>(header_length),
                                                      body, static_cast<int32_t>(body_length));
    if (!command)
        return 0;
    (void)command->to_string();
    SendFilePart part;
    (void)command->get_sendfile_part(part);
    const std::vector<uint8_t> frame = fuzz::encode_exactly(*command);
    if (frame.empty())
        return 0;
    P2PCommandPtr again = decode_frame(frame);
    if (!again || fuzz::encode_exactly(*again) != frame)
        __builtin_trap();
    return 0;
}
