#pragma once
// Hand-built media headers for the split information tests: just the objects and fields the
// splitter reads, laid out as the two container formats define them.
#include <cstdint>
#include <string>

namespace tarn::test {

struct AsfLayout {
    uint64_t packets = 4;
    uint32_t packet_size = 100;
    uint64_t send_duration = 50000000;  // 100-ns units: 5 s
    // Stored in the File Properties Object; 0 stores the real size.
    uint64_t stored_file_size = 0;
    bool with_file_properties = true;
    bool with_index = true;
    // Bytes of data packets actually present; -1 writes packets * packet_size.
    int64_t data_bytes = -1;
};

// Header Object (an unknown object, then the File Properties Object), the 50-byte Data Object
// header, the packets, and a Simple Index Object.
std::string build_asf(const AsfLayout& layout);

struct RmLayout {
    uint32_t avg_bit_rate = 64000;
    uint32_t duration_ms = 20000;
    // Relative to the end of the headers (.RMF + PROP = 68 bytes): the data chunk's size, then
    // the index chunk's size. index_offset = 68 + data_bytes unless overridden.
    uint32_t data_bytes = 1000;
    uint32_t index_bytes = 20;
    int64_t index_offset = -1;
    bool with_prop = true;
};

constexpr uint32_t kRmHeadersSize = 68;

// ".RMF" chunk, PROP chunk, then data_bytes (starting with a DATA chunk header) and the index.
std::string build_rm(const RmLayout& layout);

}  // namespace tarn::test
