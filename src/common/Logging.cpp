/*
 * Sets up log4cplus for the server: each entry point first runs the one-time library setup, then
 * either applies a properties file or falls back to one console appender. When output goes to the
 * systemd journal, console appenders get JournalPatternLayout. reload_logging reapplies the file
 * with every logger locked and reports which levels changed.
 */
#include "common/Logging.h"

#include "common/JournalPatternLayout.h"

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/hierarchy.h>
#include <log4cplus/hierarchylocker.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/loglevel.h>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>

namespace tarn {
namespace {

void ensure_initialized() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Registering the factory before any configurator runs lets a properties file that names
        // tarn::JournalPatternLayout resolve it.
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
        // Only an appender definition itself passes. "log4cplus.appender.A1" passes, but
        // "log4cplus.appender.A1.layout" is skipped by the dot after the prefix, and the value
        // must be exactly the ConsoleAppender class.
        if (key.compare(0, prefix.size(), prefix) != 0 ||
            key.find(LOG4CPLUS_TEXT('.'), prefix.size()) != log4cplus::tstring::npos ||
            props.getProperty(key) != LOG4CPLUS_TEXT("log4cplus::ConsoleAppender"))
            continue;
        const log4cplus::tstring layout = key + LOG4CPLUS_TEXT(".layout");
        // Only a plain PatternLayout is swapped; any other layout an appender names is kept.
        if (props.getProperty(layout) == LOG4CPLUS_TEXT("log4cplus::PatternLayout"))
            props.setProperty(layout, LOG4CPLUS_TEXT("tarn::JournalPatternLayout"));
    }
    return props;
}

bool readable_file(const std::string& path) {
    struct stat st;
    // Only a regular file counts, so an empty path, a directory or a failed stat sends callers to
    // their fallback.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The configuration applied with every logger of the hierarchy locked, as the library's own
// watching configurator does it, so that no thread logs through a half-made configuration.
class LockedConfigurator : public log4cplus::PropertyConfigurator {
public:
    LockedConfigurator(const log4cplus::tstring& path, log4cplus::Hierarchy& hierarchy)
        : PropertyConfigurator(path, hierarchy), m_hierarchy(hierarchy) {}

    void reconfigure() {
        // Reset and configure run under one lock, and m_locked points at this local only for the
        // call and is cleared before it goes out of scope.
        log4cplus::HierarchyLocker locked(m_hierarchy);
        m_locked = &locked;
        locked.resetConfiguration();
        configure();
        m_locked = nullptr;
    }

protected:
    log4cplus::Logger getLogger(const log4cplus::tstring& name) override {
        // While reconfigure() holds the locker, look-ups and appender additions go through it;
        // otherwise the base class handles them.
        return m_locked != nullptr ? m_locked->getInstance(name)
                                   : PropertyConfigurator::getLogger(name);
    }
    void addAppender(log4cplus::Logger& logger, log4cplus::SharedAppenderPtr& appender) override {
        if (m_locked != nullptr)
            m_locked->addAppender(logger, appender);
        else
            PropertyConfigurator::addAppender(logger, appender);
    }

private:
    log4cplus::Hierarchy& m_hierarchy;
    log4cplus::HierarchyLocker* m_locked = nullptr;  // during reconfigure() only
};

std::map<std::string, log4cplus::LogLevel> levels_of(log4cplus::Hierarchy& hierarchy) {
    std::map<std::string, log4cplus::LogLevel> levels;
    // The root is added by hand under the key "root", next to each logger that getCurrentLoggers
    // returns.
    levels["root"] = hierarchy.getRoot().getLogLevel();
    for (const log4cplus::Logger& l : hierarchy.getCurrentLoggers())
        levels[LOG4CPLUS_TSTRING_TO_STRING(l.getName())] = l.getLogLevel();
    return levels;
}

std::string level_name(log4cplus::LogLevel level) {
    // NOT_SET means the logger takes its parent's level.
    if (level == log4cplus::NOT_SET_LOG_LEVEL)
        return "(inherited)";
    return LOG4CPLUS_TSTRING_TO_STRING(log4cplus::getLogLevelManager().toString(level));
}

}  // namespace

std::vector<std::string> reload_logging(const std::string& properties_path, bool& used) {
    ensure_initialized();
    std::vector<std::string> changes;
    // Without a readable file nothing is reset: the current configuration stays, and used tells
    // the caller why the list is empty.
    used = readable_file(properties_path);
    if (!used)
        return changes;
    log4cplus::Hierarchy& hierarchy = log4cplus::Logger::getDefaultHierarchy();
    const auto before = levels_of(hierarchy);
    LockedConfigurator(LOG4CPLUS_STRING_TO_TSTRING(properties_path), hierarchy).reconfigure();
    for (const auto& [name, level] : levels_of(hierarchy)) {
        const auto was = before.find(name);
        // A logger that first appears with the new file is compared against NOT_SET, so one given
        // DEBUG reports "name: (inherited) -> DEBUG".
        const log4cplus::LogLevel old_level =
            was == before.end() ? log4cplus::NOT_SET_LOG_LEVEL : was->second;
        if (old_level != level)
            changes.push_back(name + ": " + level_name(old_level) + " -> " + level_name(level));
    }
    return changes;
}

void init_console_logging(log4cplus::LogLevel level) {
    ensure_initialized();
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    // Removing existing appenders first keeps a second call from printing each line twice.
    root.removeAllAppenders();
    // Writes to standard output and flushes after every event.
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
    if (readable_file(properties_path)) {
        // Resetting first drops earlier appenders and levels, so a repeated init_logging does not
        // stack appenders.
        log4cplus::Logger::getDefaultHierarchy().resetConfiguration();
        if (JournalPatternLayout::output_is_journal())
            log4cplus::PropertyConfigurator(with_journal_layouts(properties_path)).configure();
        else
            log4cplus::PropertyConfigurator::doConfigure(
                LOG4CPLUS_STRING_TO_TSTRING(properties_path));
        return true;
    }
    // Without a usable file, logging still goes to the console at INFO, and false reports the
    // fallback.
    init_console_logging(log4cplus::INFO_LOG_LEVEL);
    return false;
}

log4cplus::Logger class_logger(const char* name) {
    ensure_initialized();
    return log4cplus::Logger::getInstance(LOG4CPLUS_C_STR_TO_TSTRING(name));
}

}  // namespace tarn
