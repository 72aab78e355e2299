#pragma once
// SHA-1 digests of up to sixteen byte strings of the same length computed side by side, for the
// BCID blocks of a film, which are independent of each other. libcrypto's SHA-1 runs on the
// processor's SHA instructions one block after the other; on processors with 512-bit vector
// extensions one vector step advances sixteen digests at once, which costs each of them about a
// third of that. Elsewhere the strings are hashed one after the other. Either way each digest is
// that of standard SHA-1.
#include <cstddef>
#include <cstdint>

namespace tarn {

constexpr size_t kSha1Lanes = 16;

// Writes the 20-byte SHA-1 of each of the `count` (at most kSha1Lanes) strings data[i], each of
// `len` bytes, to out[i]. allow_vector false: one after the other even where the vector form
// is available.
void sha1_lanes(const uint8_t* const data[], size_t count, size_t len, uint8_t* const out[],
                bool allow_vector = true);

// True when the vector form is in use on this processor.
bool sha1_lanes_vectorised();

}  // namespace tarn
