#pragma once
// Reads the memory of another process through /proc/<pid>/mem. A read of an address that is
// not mapped fails instead of faulting, which is what reading a crashed process needs.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tarn {

class ProcessMemory {
public:
    explicit ProcessMemory(pid_t pid) : m_pid(pid) {}
    ~ProcessMemory();
    ProcessMemory(const ProcessMemory&) = delete;
    ProcessMemory& operator=(const ProcessMemory&) = delete;

    // False when the kernel refuses access (another user, not dumpable, ptrace restrictions).
    bool open();
    // True only when all `length` bytes were read.
    bool read(uint64_t address, void* buffer, size_t length) const;
    bool read_word(uint64_t address, uint64_t& value) const {
        return read(address, &value, sizeof value);
    }

private:
    pid_t m_pid;
    int m_fd = -1;
};

}  // namespace tarn
