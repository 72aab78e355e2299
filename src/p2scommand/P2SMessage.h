#pragma once
// One message of the hub protocols on the wire: the 12-byte header and the body, encrypted
// under the header's own key. The factories build on this and word the log lines themselves.
#include <cstdint>
#include <vector>

#include "p2scommand/P2SProtocol.h"
#include "p2scommand/P2SSocketIO.h"

namespace tarn {

class P2SMessage {
public:
    // What a receiver accepts: "p2s" (40 to 50, encrypted from 41) or "p2ps" (50 to 99, always
    // encrypted).
    struct Rules {
        int32_t min_version;
        int32_t max_version;
        bool always_encrypted;
    };
    static const Rules kP2S;
    static const Rules kP2PS;

    struct Header {
        int32_t version = 0;
        uint32_t sequence = 0;
        int32_t body_length = 0;
        uint8_t raw[kP2SHeaderLength] = {};
    };

    enum class Status {
        ok,
        header_failed,      // the header did not arrive whole (ret, error)
        bad_version,        // outside the rules' range
        bad_length,         // body length outside 1 .. 49151
        length_not_blocks,  // encrypted body whose length is not a multiple of 16
        body_failed,        // the body did not arrive whole (ret, error)
        decrypt_failed,     // bad block count or pad byte
    };

    struct Received {
        Status status = Status::ok;
        int ret = 0;    // 0 peer closed, -1 error or time-out (header_failed, body_failed)
        int error = 0;  // errno of a failed read
        Header header;
        bool encrypted = false;
        // The plaintext body once status is ok.
        std::vector<uint8_t> body;
    };

    static Header parse_header(const uint8_t* raw);
    static bool is_encrypted(int32_t version, const Rules& rules);
    // ok, bad_version, bad_length or length_not_blocks.
    static Status check_header(const Header& header, const Rules& rules);

    // Reads one message by `deadline`, checks its header against `rules` and decrypts its body.
    static Received receive(int fd, const Rules& rules, P2SSocketIO::Clock::time_point deadline);

    enum class SealStatus { ok, too_long, encrypt_failed };
    // Turns an encoded command (`length` bytes at `buffer`, header first) into the bytes to
    // send: with `encrypt`, the body is padded and encrypted in place and its new length
    // written into the header. `capacity` is the room at `buffer`; too_long when the padded
    // message would not fit. `total` is the message length on ok.
    static SealStatus seal(uint8_t* buffer, uint32_t length, uint32_t capacity, bool encrypt,
                           uint32_t& total);
};

}  // namespace tarn
