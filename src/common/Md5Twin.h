#pragma once
// Two MD5 digests of the same bytes at once: the first runs over everything given, the second
// can be finished and started again at any point (the digest of each VOD piece next to the
// digest of the whole file). On processors with 512-bit vector extensions both are computed
// side by side in one vector register, which costs less than one ordinary MD5; elsewhere they
// are computed one after the other. Either way the digests are those of standard MD5.
#include <cstddef>
#include <cstdint>

namespace tarn {

class Md5Twin {
public:
    // allow_vector false: one after the other even where the vector form is available.
    explicit Md5Twin(bool allow_vector = true);
    // Gives the bytes to both digests.
    void update(const uint8_t* data, size_t len);
    // Writes the second digest (16 bytes) of what it was given since it last started, and
    // starts it again.
    void finish_second(uint8_t out[16]);
    // Writes the first digest (16 bytes); once.
    void finish_first(uint8_t out[16]);
    // True when the vector form is in use on this processor.
    static bool vectorised();

private:
    struct Lane {
        uint32_t h[4];
        uint64_t total = 0;  // bytes given
        uint8_t tail[64];    // bytes of a block not yet complete
        size_t tail_len = 0;
        void reset();
        void finish(uint8_t out[16]);
    };
    Lane m_lane[2];
    bool m_vector;
};

}  // namespace tarn
