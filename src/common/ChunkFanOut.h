#pragma once
// One read of a file for several hashes. Identifying a new film takes a SHA-1 pass (GCID), an
// MD5 pass over its VOD pieces and, where enabled, an MD5 check of the whole file; reading the
// film once and hashing on several threads makes the whole cost that of the slowest hash.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "hashing/Hash.h"

namespace tarn {

class SequentialReader;

// A stage of a one-read pass: it sees every byte of the file once, in order.
class ChunkConsumer {
public:
    virtual ~ChunkConsumer() = default;
    // The next bytes of the file. False when this consumer has failed; it gets no more bytes.
    virtual bool consume(const uint8_t* data, size_t len) = 0;
};

// Digest of all bytes given, e.g. the MD5 of a whole file.
class DigestConsumer : public ChunkConsumer {
public:
    explicit DigestConsumer(Digest::Kind kind) : m_digest(kind) {}
    bool consume(const uint8_t* data, size_t len) override {
        m_digest.update(data, len);
        return true;
    }
    // Writes 20 (SHA-1) or 16 (MD5) bytes; once.
    void final(uint8_t* out) { m_digest.final(out); }

private:
    Digest m_digest;
};

enum class FanOutResult {
    ok,          // `length` bytes read and every consumer took them
    read_error,  // a read failed (errno set)
    shrank,      // the file ended before `length` bytes
    consumer_failed,
    stopped,  // `stop` answered true before the last byte was read
};

// Asked between chunks; true ends the read early (the thread reading is asked to stop).
using StopCheck = std::function<bool()>;

// Reads `length` bytes from the reader's current position, front to back, and gives every
// chunk to every consumer in order: the first consumer runs on the calling thread, each other
// one on a thread of its own, so that different hashes of the same bytes run side by side.
// Bytes beyond `length` (appended since the size was taken) are given to nobody. Consumers
// that failed are skipped; the others still see the whole file.
FanOutResult read_once(SequentialReader& reader, uint64_t length,
                       const std::vector<ChunkConsumer*>& consumers,
                       const StopCheck& stop = StopCheck());

}  // namespace tarn
