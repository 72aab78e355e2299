#pragma once
// What the fuzz targets share: logging that builds every message but writes none, a reader of
// the fuzzer's bytes, sockets preloaded with bytes, and scratch files.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include "common/UniqueFd.h"

namespace tarn::fuzz {

// Every level enabled, so that each log line a decoder builds from what it read is built; the
// null appender then drops it. Peers that vanish must not kill the process.
inline void quiet_logging() {
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    root.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    root.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    std::signal(SIGPIPE, SIG_IGN);
}

// A command's own encoding, empty for a command that is only ever received and has none. An
// encoder that writes another length than the one it announced is a fault: it traps.
template <typename Command>
std::vector<uint8_t> encode_exactly(const Command& command) {
    std::vector<uint8_t> frame(command.encoded_length());
    uint32_t length = static_cast<uint32_t>(frame.size());
    if (!command.encode(frame.data(), length))
        return {};
    if (length != frame.size())
        __builtin_trap();
    return frame;
}

// Takes fields off the front of the fuzzer's bytes; past the end every field reads as zero.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t u8() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t{u8()} << (8 * i);
        return v;
    }
    // The next `n` bytes (fewer at the end).
    std::string take(size_t n) {
        n = std::min(n, m_size - m_pos);
        std::string s(reinterpret_cast<const char*>(m_data + m_pos), n);
        m_pos += n;
        return s;
    }
    const uint8_t* rest() const { return m_data + m_pos; }
    size_t rest_size() const { return m_size - m_pos; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// The reading end of a connected stream socket that holds `size` bytes and then the end of the
// stream, as from a peer that sent them and closed. Inputs beyond the socket's buffer are cut.
inline UniqueFd socket_with_bytes(const void* data, size_t size, bool nonblocking = false) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        std::abort();
    UniqueFd reader(fds[0]);
    UniqueFd writer(fds[1]);
    const int room = 1 << 20;
    ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::fcntl(writer.get(), F_SETFL, O_NONBLOCK);
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(writer.get(), p, size, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        p += n;
        size -= static_cast<size_t>(n);
    }
    if (nonblocking)
        ::fcntl(reader.get(), F_SETFL, O_NONBLOCK);
    return reader;
}

// A private directory for the files a target writes, removed when the process ends.
class ScratchDir {
public:
    static ScratchDir& get() {
        static ScratchDir dir;
        return dir;
    }
    const std::string& path() const { return m_path; }
    // Writes `size` bytes to the file `name` in the directory and returns its path.
    std::string write(const std::string& name, const void* data, size_t size) const {
        const std::string file = m_path + "/" + name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        return file;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }

private:
    // In memory where it can be: several of the files written are replaced whole, with a sync.
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string root = base && *base ? base : "/tmp";
        if (!(base && *base) && ::access("/dev/shm", W_OK) == 0)
            root = "/dev/shm";
        std::string pattern = root + "/tarn-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        m_path = pattern;
    }
    std::string m_path;
};

}  // namespace tarn::fuzz
