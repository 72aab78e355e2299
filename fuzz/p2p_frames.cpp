// The receive state machine of one peer connection: the input after its first byte is what the
// peer sent, handed out in pieces of the size the first byte chooses, as a non-blocking socket
// hands them out, and then the end of the stream.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "distserver/upload/P2PFrameReader.h"
#include "distserver/upload/P2PSessionError.h"
#include "fuzz/FuzzSupport.h"

using namespace tarn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const size_t piece = 1 + in.u8();
    const uint8_t* bytes = in.rest();
    const size_t total = in.rest_size();
    size_t pos = 0;
    bool starved = false;
    // Every other call finds nothing new, as when the socket runs dry between two reads.
    const P2PFrameReader::ReadFunction read = [&](uint8_t* buf, size_t len) -> ssize_t {
        if (pos == total)
            return 0;
        starved = !starved;
        if (starved) {
            errno = EAGAIN;
            return -1;
        }
        const size_t n = std::min({len, piece, total - pos});
        std::memcpy(buf, bytes + pos, n);
        pos += n;
        return static_cast<ssize_t>(n);
    };
    P2PSessionError error;
    P2PFrameReader reader(3, error);
    // Each call either ends the connection, yields a command or consumes bytes, so this ends.
    for (size_t calls = 0; calls < 4 * total + 4; ++calls) {
        P2PCommandPtr command;
        const int r = reader.read_command(read, command);
        if (r < 0)
            break;
        if (r == 1) {
            if (!command)
                __builtin_trap();
            (void)command->to_string();
            std::vector<uint8_t> frame(command->encoded_length());
            uint32_t length = static_cast<uint32_t>(frame.size());
            // Commands that are only ever received have no encoding.
            if (command->encode(frame.data(), length) && length != frame.size())
                __builtin_trap();
        }
    }
    return 0;
}
