#pragma once
// What a send-file worker reports for one request; it reaches the main thread through
// SendFileCompletions, which posts it to the event loop.
#include <cstdint>

namespace tarn {

struct SendFileResult {
    // The worker sent what the request's allowance let it; the rest waits for the speed limits.
    static constexpr int32_t kPaced = 2;

    uint32_t m_socket = 0;
    uint32_t m_peer_ip = 0;  // network byte order
    int32_t m_result = 0;    // 1 all sent, 0 would block, kPaced, -1 failure
    int32_t m_error = 0;
    uint32_t m_envelope_sent = 0;
    uint32_t m_data_sent = 0;
};

}  // namespace tarn
