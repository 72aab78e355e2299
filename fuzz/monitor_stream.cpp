// The byte stream of one monitor connection, handed to the splitter in the pieces the input's
// first byte chooses. A command that comes out must encode again to a frame that the splitter
// turns into the same bytes.
#include <cstdint>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "monitorcommand/C2SStreamSplitter.h"

using namespace tarn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

namespace {

void check_reencodes(const C2SCommand& command) {
    (void)command.describe();
    const std::vector<uint8_t> frame = fuzz::encode_exactly(command);
    if (frame.empty())
        return;
    C2SStreamSplitter splitter;
    splitter.append(frame.data(), frame.size());
    C2SCommandPtr again;
    if (splitter.next(again) != 1 || fuzz::encode_exactly(*again) != frame ||
        splitter.buffered() != 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const size_t piece = 1 + in.u8();
    C2SStreamSplitter splitter;
    const uint8_t* p = in.rest();
    size_t left = in.rest_size();
    while (true) {
        C2SCommandPtr command;
        const int r = splitter.next(command);
        if (r < 0)
            break;
        if (r == 1) {
            check_reencodes(*command);
            continue;
        }
        if (left == 0)
            break;
        // A reader that follows bytes_wanted() never holds more than one command.
        const size_t n = std::min({piece, left, std::max<size_t>(splitter.bytes_wanted(), 1)});
        splitter.append(p, n);
        p += n;
        left -= n;
    }
    return 0;
}
