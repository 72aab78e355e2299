/*
 * Keeps one read-only descriptor on /proc/<pid>/mem from open() until destruction and reads the
 * target's memory with pread, using the address as the file offset. A read before a successful
 * open fails.
 */
#include "platform/ProcessMemory.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace tarn {

ProcessMemory::~ProcessMemory() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ProcessMemory::open() {
    std::string path = "/proc/" + std::to_string(m_pid) + "/mem";
    // O_CLOEXEC keeps the descriptor out of programs this process starts.
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return m_fd >= 0;
}

bool ProcessMemory::read(uint64_t address, void* buffer, size_t length) const {
    if (m_fd < 0)
        return false;
    // Offsets past the signed range of off_t are kernel addresses: never readable.
    if (address > static_cast<uint64_t>(INT64_MAX) - length)
        return false;
    size_t done = 0;
    // pread may return fewer bytes than asked, so the read continues from where it stopped; a
    // return of 0 or an error other than EINTR fails the whole read.
    while (done < length) {
        ssize_t n = ::pread(m_fd, static_cast<char*>(buffer) + done, length - done,
                            static_cast<off_t>(address + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace tarn
