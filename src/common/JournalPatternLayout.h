#pragma once
// A PatternLayout for console lines that end up in the systemd journal: each line starts with
// the syslog priority of its level ("<3>" for ERROR, sd-daemon(3) style), which journald takes
// as the line's priority and strips, so that `journalctl -p err` shows the errors alone.
// init_logging puts it in place of the console appenders' PatternLayout by itself when the
// output is the journal; properties may also name it: "tarn::JournalPatternLayout".
#include <log4cplus/layout.h>

namespace tarn {

class JournalPatternLayout : public log4cplus::PatternLayout {
public:
    explicit JournalPatternLayout(const log4cplus::tstring& pattern);
    explicit JournalPatternLayout(const log4cplus::helpers::Properties& properties);

    void formatAndAppend(log4cplus::tostream& output,
                         const log4cplus::spi::InternalLoggingEvent& event) override;

    // The syslog priority of a log level: FATAL 2, ERROR 3, WARN 4, INFO 6, below that 7.
    static int priority(log4cplus::LogLevel level);
    // True when standard output or error is the stream systemd named in JOURNAL_STREAM
    // ("device:inode"), so that a child whose output was redirected elsewhere writes no prefix.
    static bool output_is_journal();
    // Lets properties name the layout; safe to call more than once.
    static void register_factory();
};

}  // namespace tarn
