// Statistics frames as the statistics server receives them: the 16-byte header, then the body.
// A command that decodes must encode again to a frame that decodes to the same bytes.
#include <cstdint>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "statcommand/StatCommandFactory.h"

using namespace tarn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHeader = StatCommand::kHeaderLength;
    StatCommandHeader header;
    if (!StatCommandFactory::decode_header(data, static_cast<int32_t>(size), header))
        return 0;
    std::unique_ptr<StatCommand> command = StatCommandFactory::create(
        data, kHeader, data + kHeader, static_cast<int32_t>(size - kHeader));
    if (!command)
        return 0;
    (void)command->describe();
    (void)command->content();
    const std::vector<uint8_t> frame = fuzz::encode_exactly(*command);
    if (frame.empty())
        return 0;
    std::unique_ptr<StatCommand> again =
        StatCommandFactory::create(frame.data(), kHeader, frame.data() + kHeader,
                                   static_cast<int32_t>(frame.size() - kHeader));
    if (!again || fuzz::encode_exactly(*again) != frame)
        __builtin_trap();
    return 0;
}
