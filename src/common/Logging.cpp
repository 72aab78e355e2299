#include "common/Logging.h"

#include "common/JournalPatternLayout.h"

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/hierarchy.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>

#include <sys/stat.h>

#include <memory>
#include <mutex>

namespace tarn {
namespace {

void ensure_initialized() {
    static std::once_flag once;
    std::call_once(once, [] {
        log4cplus::initialize();
        JournalPatternLayout::register_factory();
    });
}

// The properties of a file with the console appenders' PatternLayout turned into a
// JournalPatternLayout of the same pattern.
log4cplus::helpers::Properties with_journal_layouts(const std::string& properties_path) {
    log4cplus::helpers::Properties props(LOG4CPLUS_STRING_TO_TSTRING(properties_path));
    const log4cplus::tstring prefix = LOG4CPLUS_TEXT("log4cplus.appender.");
    for (const log4cplus::tstring& key : props.propertyNames()) {
        if (key.compare(0, prefix.size(), prefix) != 0 ||
            key.find(LOG4CPLUS_TEXT('.'), prefix.size()) != log4cplus::tstring::npos ||
            props.getProperty(key) != LOG4CPLUS_TEXT("log4cplus::ConsoleAppender"))
            continue;
        const log4cplus::tstring layout = key + LOG4CPLUS_TEXT(".layout");
        if (props.getProperty(layout) == LOG4CPLUS_TEXT("log4cplus::PatternLayout"))
            props.setProperty(layout, LOG4CPLUS_TEXT("tarn::JournalPatternLayout"));
    }
    return props;
}

}  // namespace

void init_console_logging(log4cplus::LogLevel level) {
    ensure_initialized();
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    log4cplus::SharedAppenderPtr appender(new log4cplus::ConsoleAppender(false, true));
    const log4cplus::tstring pattern = LOG4CPLUS_TEXT("%D{%Y-%m-%d %H:%M:%S.%q} %-5p [%c] %m%n");
    if (JournalPatternLayout::output_is_journal())
        appender->setLayout(std::make_unique<JournalPatternLayout>(pattern));
    else
        appender->setLayout(std::make_unique<log4cplus::PatternLayout>(pattern));
    root.addAppender(appender);
    root.setLogLevel(level);
}

bool init_logging(const std::string& properties_path) {
    ensure_initialized();
    struct stat st;
    if (!properties_path.empty() && ::stat(properties_path.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
        log4cplus::Logger::getDefaultHierarchy().resetConfiguration();
        if (JournalPatternLayout::output_is_journal())
            log4cplus::PropertyConfigurator(with_journal_layouts(properties_path)).configure();
        else
            log4cplus::PropertyConfigurator::doConfigure(
                LOG4CPLUS_STRING_TO_TSTRING(properties_path));
        return true;
    }
    init_console_logging(log4cplus::INFO_LOG_LEVEL);
    return false;
}

log4cplus::Logger class_logger(const char* name) {
    ensure_initialized();
    return log4cplus::Logger::getInstance(LOG4CPLUS_C_STR_TO_TSTRING(name));
}

}  // namespace tarn
