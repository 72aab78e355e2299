#pragma once
// Why a peer session ended, as its line in the session log reports it. Every part of the
// session (frame reader, command handlers, send path) records the reason where it finds it.
#include <cstdint>

namespace tarn {

struct P2PSessionError {
    enum Code : int32_t {
        kNone = 0,
        kIdle = -1,           // idle past the read time-out
        kSocket = -3,         // a send or receive failed; m_socket_errno says why
        kDecode = -4,         // a command could not be decoded, or its version is invalid
        kSessionLimit = -5,   // the file has as many sessions as it may have
        kFileNotFound = -10,  // the file is not in the catalogue, or out of service
        kRefused = -20,       // a refused peer, or one past its maximum upload bytes
        kFamily = -30,        // a command of the other protocol family
        kNoHandshake = -40,   // a command that needs a handshake came first
        kNoSeedFile = -50,    // the session's file record is gone, or offers no block
        kFileGone = -60,      // the file left the catalogue, or a range outside it
    };

    void set_socket_error(int32_t error_number) {
        m_code = kSocket;
        m_socket_errno = error_number;
    }

    int32_t m_code = kNone;
    int32_t m_socket_errno = 0;  // with kSocket
};

}  // namespace tarn
