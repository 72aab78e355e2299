/*
 * Extends PatternLayout by writing "<n>" before each formatted line. It decides from
 * JOURNAL_STREAM whether that prefix is wanted and registers the layout with log4cplus so that
 * properties can name it.
 */
#include "common/JournalPatternLayout.h"

#include <log4cplus/loglevel.h>
#include <log4cplus/spi/factory.h>
#include <log4cplus/spi/loggingevent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>

namespace tarn {

JournalPatternLayout::JournalPatternLayout(const log4cplus::tstring& pattern)
    : log4cplus::PatternLayout(pattern) {}

JournalPatternLayout::JournalPatternLayout(const log4cplus::helpers::Properties& properties)
    : log4cplus::PatternLayout(properties) {}

void JournalPatternLayout::formatAndAppend(log4cplus::tostream& output,
                                           const log4cplus::spi::InternalLoggingEvent& event) {
    // The prefix goes to the stream before the base class appends the pattern, so "<4>" comes
    // before the date of a WARN line.
    output << LOG4CPLUS_TEXT('<') << priority(event.getLogLevel()) << LOG4CPLUS_TEXT('>');
    log4cplus::PatternLayout::formatAndAppend(output, event);
}

int JournalPatternLayout::priority(log4cplus::LogLevel level) {
    // The thresholds are checked from the top, so a level between two named ones takes the lower
    // one's priority: one between WARN and ERROR gives 4, and TRACE and DEBUG both give 7.
    if (level >= log4cplus::FATAL_LOG_LEVEL)
        return 2;
    if (level >= log4cplus::ERROR_LOG_LEVEL)
        return 3;
    if (level >= log4cplus::WARN_LOG_LEVEL)
        return 4;
    if (level >= log4cplus::INFO_LOG_LEVEL)
        return 6;
    return 7;
}

bool JournalPatternLayout::output_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    // A missing variable, or one without two numbers such as "12", means the output is not the
    // journal.
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2)
        return false;
    for (int fd : {1, 2}) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
            static_cast<unsigned long long>(st.st_ino) == ino)
            return true;
    }
    return false;
}

void JournalPatternLayout::register_factory() {
    static std::once_flag once;
    // call_once keeps a repeated call from putting a second factory under the same name.
    std::call_once(once, [] {
        log4cplus::spi::getLayoutFactoryRegistry().put(
            std::make_unique<
                log4cplus::spi::FactoryTempl<JournalPatternLayout, log4cplus::spi::LayoutFactory>>(
                LOG4CPLUS_TEXT("tarn::JournalPatternLayout")));
    });
}

}  // namespace tarn
