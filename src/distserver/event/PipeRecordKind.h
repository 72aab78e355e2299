#pragma once
// One type of record of the notification pipe, described by the subsystem that writes it. The
// pipe's reader knows no layout of its own: it asks the kind of the type word in front how long
// the record is, and hands the whole record (type word included) to the kind's handling. Every
// record starts with a u32 type; all integers are little-endian. Each kind documents its bytes
// beside its encoder.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tarn {

// The type word every record starts with.
constexpr size_t kPipeTypeSize = 4;

struct PipeRecordKind {
    // Bytes of the whole record at the front of `data`, which holds `available` bytes, at least
    // the type word; 0 while more bytes are needed to tell.
    using Measure = std::function<size_t(const uint8_t* data, size_t available)>;
    // Gets one whole record, type word included.
    using Apply = std::function<void(const uint8_t* record, size_t size)>;

    uint32_t type = 0;
    std::string name;  // for the logs
    Measure measure;
    // A record longer than this is never collected: `oversized` is told its size and its bytes
    // are stepped over as they arrive. 0: no bound.
    size_t max_size = 0;
    std::function<void(size_t size)> oversized;
    // The main thread's handling; when empty, records of this kind are logged and dropped.
    Apply handle;
    // Releases what a record that is never handled owns (one dropped, or left unread at
    // shutdown); empty for records that own nothing.
    Apply discard;
};

}  // namespace tarn
