// Admin port frames: the 16-byte header, then the body it announced. A command that decodes
// must encode again to a frame that decodes to the same bytes.
#include <cstdint>
#include <vector>

#include "admin/AdminCommandFactory.h"
#include "admin/AdminProtocol.h"
#include "fuzz/FuzzSupport.h"

using namespace tarn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

namespace {

// Empty for a command that is only ever received and has no encoding.
std::vector<uint8_t> encode(const AdminCommand& command) {
    std::vector<uint8_t> frame(command.encoded_length());
    uint32_t length = static_cast<uint32_t>(frame.size());
    if (!command.encode(frame.data(), length))
        return {};
    if (length != frame.size())
        __builtin_trap();
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kAdminHeaderLength)
        return 0;
    AdminCommandPtr command =
        AdminCommandFactory::decode_command(data, kAdminHeaderLength, data + kAdminHeaderLength,
                                            static_cast<int32_t>(size - kAdminHeaderLength));
    if (!command)
        return 0;
    (void)command->describe();
    const std::vector<uint8_t> frame = encode(*command);
    if (frame.empty())
        return 0;
    AdminCommandPtr again = AdminCommandFactory::decode_command(
        frame.data(), kAdminHeaderLength, frame.data() + kAdminHeaderLength,
        static_cast<int32_t>(frame.size() - kAdminHeaderLength));
    if (!again || encode(*again) != frame)
        __builtin_trap();
    return 0;
}
