#pragma once
// Records the messages one logger (and its children), or every logger, emits while the object
// lives, so a test can check that a fault was reported with its documented text.
#include <log4cplus/appender.h>
#include <log4cplus/logger.h>

#include <mutex>
#include <string>
#include <vector>

namespace tarn::test {

class LogCapture {
public:
    struct Line {
        log4cplus::LogLevel level;
        std::string text;
    };

    // Captures everything from `logger_name` at or above `level` (kept off the console meanwhile);
    // the logger's previous level, additivity and appenders come back on destruction.
    explicit LogCapture(const std::string& logger_name,
                        log4cplus::LogLevel level = log4cplus::DEBUG_LOG_LEVEL);
    // Captures what reaches the root logger, at the levels it already lets through; its level,
    // additivity and other appenders stay as they are.
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const;
    // True when some captured message contains `fragment`.
    bool contains(const std::string& fragment) const;
    size_t count(const std::string& fragment) const;
    // Every captured message, each followed by a newline: for failure output.
    std::string all() const;

private:
    class Sink;
    log4cplus::Logger m_logger;
    log4cplus::LogLevel m_previous_level;
    bool m_previous_additivity;
    bool m_adjusted;  // level and additivity were set, and are restored
    log4cplus::SharedAppenderPtr m_appender;
    Sink* m_sink;  // owned by m_appender
};

}  // namespace tarn::test
