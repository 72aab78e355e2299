#include "common/SequentialReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarn {

SequentialReader::SequentialReader(size_t chunk_size)
    : m_chunk_size(chunk_size > 0 ? chunk_size : kDefaultChunkSize) {}

SequentialReader::~SequentialReader() {
    close();
}

bool SequentialReader::open(const std::string& path) {
    close();
    // Without blocking on a FIFO put in a file's place, which is refused with anything else
    // that is not a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return false;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    // Only a hint: on file systems that ignore it the pass is merely slower.
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    m_fd = std::move(fd);
    m_size = static_cast<uint64_t>(st.st_size);
    return true;
}

void SequentialReader::close() {
    m_fd.reset();
    m_size = 0;
}

ssize_t SequentialReader::next(const uint8_t*& data) {
    if (!m_fd) {
        errno = EBADF;
        return -1;
    }
    if (!m_buffer)
        m_buffer.reset(new uint8_t[m_chunk_size]);
    ssize_t n;
    do {
        n = ::read(m_fd.get(), m_buffer.get(), m_chunk_size);
    } while (n < 0 && errno == EINTR);
    data = m_buffer.get();
    return n;
}

}  // namespace tarn
