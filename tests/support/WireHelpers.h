#pragma once
// Helpers for the peer protocol tests: literal byte vectors, a little-endian body builder and a
// recorder of the log messages a decode produces.
#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarn::test {

using Bytes = std::vector<uint8_t>;

// "36 00 00 00 2B" -> bytes; spaces are ignored.
inline Bytes from_hex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        const int v = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// Appends fields in wire order, little-endian, so that a body reads like its layout.
class Wire {
public:
    Wire& u8(uint8_t v) { return put(v, 1); }
    Wire& u16(uint16_t v) { return put(v, 2); }
    Wire& u32(uint32_t v) { return put(v, 4); }
    Wire& u64(uint64_t v) { return put(v, 8); }
    Wire& text(const std::string& s) {
        m_bytes.insert(m_bytes.end(), s.begin(), s.end());
        return *this;
    }
    Wire& fill(size_t n, uint8_t v) {
        m_bytes.insert(m_bytes.end(), n, v);
        return *this;
    }
    const Bytes& bytes() const { return m_bytes; }

private:
    Wire& put(uint64_t v, int width) {
        for (int i = 0; i < width; ++i)
            m_bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes m_bytes;
};

// Records the messages logged (at the levels the root logger lets through) while it exists.
class LogCapture {
public:
    LogCapture() : m_recorder(new Recorder) {
        log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(m_recorder.get()));
    }
    ~LogCapture() {
        log4cplus::Logger::getRoot().removeAppender(log4cplus::SharedAppenderPtr(m_recorder.get()));
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool contains(const std::string& text) const { return all().find(text) != std::string::npos; }
    std::string all() const {
        std::lock_guard<std::mutex> lock(m_recorder->mutex);
        std::string joined;
        for (const auto& m : m_recorder->messages)
            joined += m + "\n";
        return joined;
    }

private:
    class Recorder : public log4cplus::Appender {
    public:
        ~Recorder() override { destructorImpl(); }
        void close() override {}
        std::mutex mutex;
        std::vector<std::string> messages;

    protected:
        void append(const log4cplus::spi::InternalLoggingEvent& event) override {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(LOG4CPLUS_TSTRING_TO_STRING(event.getMessage()));
        }
    };
    log4cplus::helpers::SharedObjectPtr<Recorder> m_recorder;
};

}  // namespace tarn::test
