/*
 * Captures log messages by attaching an in-memory appender, Sink, to a logger for the lifetime of
 * a LogCapture. The named-logger constructor also sets the level and turns additivity off, and the
 * destructor restores both after removing the appender. The root-logger constructor only adds and
 * later removes the appender. Every query works on a copy of the lines taken under the sink's
 * mutex, so queries can run while other threads still log.
 */
#include "support/LogCapture.h"

#include <log4cplus/spi/loggingevent.h>

#include "common/Logging.h"

namespace tarn::test {

class LogCapture::Sink : public log4cplus::Appender {
public:
    // log4cplus appenders call destructorImpl from their own destructor so closing happens while
    // the Sink is still whole.
    ~Sink() override { destructorImpl(); }
    // Nothing to release; captured lines stay readable after closing.
    void close() override {}

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the level and the message text are kept, converted from log4cplus's string type.
        m_lines.push_back({event.getLogLevel(), LOG4CPLUS_TSTRING_TO_STRING(event.getMessage())});
    }

private:
    mutable std::mutex m_mutex;  // appends may come from any thread
    std::vector<Line> m_lines;
};

LogCapture::LogCapture(const std::string& logger_name, log4cplus::LogLevel level)
    : m_logger(class_logger(logger_name.c_str())),
      m_previous_level(m_logger.getLogLevel()),
      m_previous_additivity(m_logger.getAdditivity()),
      m_adjusted(true),
      m_sink(new Sink) {
    // From here the shared pointer owns the sink; m_sink is kept only to reach lines().
    m_appender = log4cplus::SharedAppenderPtr(m_sink);
    m_logger.addAppender(m_appender);
    m_logger.setLogLevel(level);
    // Without additivity the captured messages do not travel on to ancestor appenders such as the
    // console.
    m_logger.setAdditivity(false);
}

LogCapture::LogCapture()
    : m_logger(log4cplus::Logger::getRoot()),
      m_previous_level(m_logger.getLogLevel()),
      m_previous_additivity(m_logger.getAdditivity()),
      m_adjusted(false),
      m_sink(new Sink) {
    m_appender = log4cplus::SharedAppenderPtr(m_sink);
    m_logger.addAppender(m_appender);
}

LogCapture::~LogCapture() {
    // Removed before restoring, so nothing more is captured once destruction begins.
    m_logger.removeAppender(m_appender);
    if (m_adjusted) {
        m_logger.setLogLevel(m_previous_level);
        m_logger.setAdditivity(m_previous_additivity);
    }
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    return m_sink->lines();
}

bool LogCapture::contains(const std::string& fragment) const {
    return count(fragment) > 0;
}

std::string LogCapture::all() const {
    std::string joined;
    for (const Line& line : lines())
        joined += line.text + "\n";
    return joined;
}

size_t LogCapture::count(const std::string& fragment) const {
    size_t n = 0;
    for (const Line& line : lines()) {
        // Counts lines, not occurrences: a line containing the fragment twice adds one.
        if (line.text.find(fragment) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

}  // namespace tarn::test
