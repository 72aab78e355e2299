// Admin port frames: the 16-byte header, then the body it announced. A command that decodes
// must encode again to a frame that decodes to the same bytes.
#include <cstdint>
#include <vector>

#include "admincommand/AdminCommandFactory.h"
#include "admincommand/AdminProtocol.h"
#include "fuzz/FuzzSupport.h"

using namespace tarn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kAdminHeaderLength)
        return 0;
    AdminCommandPtr command =
        AdminCommandFactory::decode_command(data, kAdminHeaderLength, data + kAdminHeaderLength,
                                            static_cast<int32_t>(size - kAdminHeaderLength));
    if (!command)
        return 0;
    (void)command->describe();
    const std::vector<uint8_t> frame = fuzz::encode_exactly(*command);
    if (frame.empty())
        return 0;
    AdminCommandPtr again = AdminCommandFactory::decode_command(
        frame.data(), kAdminHeaderLength, frame.data() + kAdminHeaderLength,
        static_cast<int32_t>(frame.size() - kAdminHeaderLength));
    if (!again || fuzz::encode_exactly(*again) != frame)
        __builtin_trap();
    return 0;
}
