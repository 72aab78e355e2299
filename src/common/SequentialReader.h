#pragma once
// Reads a whole file front to back in large chunks, for the passes that hash every byte of a
// file once (content identifiers, VOD digests, MD5 checks). Large reads and the sequential
// read-ahead hint keep such a pass as cheap as the hashing itself.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/UniqueFd.h"

namespace tarn {

class SequentialReader {
public:
    static constexpr size_t kDefaultChunkSize = 1024 * 1024;

    explicit SequentialReader(size_t chunk_size = kDefaultChunkSize);
    ~SequentialReader();
    SequentialReader(const SequentialReader&) = delete;
    SequentialReader& operator=(const SequentialReader&) = delete;

    // Opens the file read-only and takes its size. False with errno set when it cannot be opened
    // or is not a regular file (EINVAL); a FIFO does not block the open.
    bool open(const std::string& path);
    void close();
    bool is_open() const { return m_fd.valid(); }
    int fd() const { return m_fd.get(); }
    // Size when the file was opened.
    uint64_t size() const { return m_size; }

    // Next piece of the file: the byte count (data points into the reader's buffer, valid until
    // the next call), 0 at the end of the file, -1 on a read error with errno set.
    ssize_t next(const uint8_t*& data);

private:
    UniqueFd m_fd;
    uint64_t m_size = 0;
    size_t m_chunk_size;
    std::unique_ptr<uint8_t[]> m_buffer;
};

}  // namespace tarn
