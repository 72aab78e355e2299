#pragma once
// How a worker hands a record to the notification pipe: the whole record goes in one call,
// which returns the bytes written (the record's size when it went whole) or -1. Called on the
// worker's thread; the application makes it from NotifyPipe::write_record.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tarn {

using PipeWriter = std::function<int64_t(const void* data, size_t length)>;

}  // namespace tarn
