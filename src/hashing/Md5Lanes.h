#pragma once
// MD5 digests of up to sixteen independent byte streams computed side by side: the whole-file
// digests of different films, and the digests of the VOD pieces next to them. One MD5 is a
// single chain of dependent steps that leaves most of a core idle; on processors with 512-bit
// vector extensions one vector step advances all sixteen chains at about the cost of one, so a
// stream costs a fraction of an ordinary MD5. Elsewhere the streams are hashed one after the
// other. Either way each digest is that of standard MD5.
//
// Work is queued per lane and done by run(): bytes (which must stay valid until then) and the
// points where a lane's digest is finished. Queuing a whole round of reads before running lets
// the lanes advance together.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn {

class Md5Lanes {
public:
    static constexpr int kLanes = 16;

    // allow_vector false: one after the other even where the vector form is available.
    explicit Md5Lanes(bool allow_vector = true);

    // A lane with a fresh digest; -1 when all are taken.
    int open_lane();
    // Gives the lane back; what is queued for it and not yet run is dropped.
    void close_lane(int lane);

    // Queues bytes for the lane's digest.
    void update(int lane, const uint8_t* data, size_t len);
    // Queues the end of the lane's digest: once run, `out` (16 bytes, valid until then) holds
    // the digest of the bytes queued since the lane was opened or last finished, and the lane
    // starts again.
    void finish(int lane, uint8_t* out);
    // Does everything queued.
    void run();

    // True when the vector form is in use on this processor.
    static bool vectorised();

private:
    struct Op {
        const uint8_t* data;
        size_t len;
        uint8_t* out;  // a finish when set; not owned
    };
    struct Lane {
        bool open = false;
        uint64_t total = 0;  // bytes given since the digest started
        uint8_t tail[64];    // bytes of a block not yet complete
        size_t tail_len = 0;
        std::vector<Op> ops;
        size_t op = 0;   // next op to do
        size_t pos = 0;  // bytes of that op done
    };

    void reset(int lane);
    void compress_one(int lane, const uint8_t* block);
    void finish_now(int lane, uint8_t* out);
    // Does the lane's ops until it holds at least one whole block in an update, or has no op
    // left; the whole blocks it holds, 0 when it has no op left.
    size_t prepare(int lane);

    // State words a, b, c, d of every lane, lane-major within each word.
    alignas(64) uint32_t m_h[4][kLanes];
    Lane m_lane[kLanes];
    bool m_vector;
    bool m_twin;  // two busy lanes take the two-lane step
};

}  // namespace tarn
