#pragma once
// Logging set-up shared by every program.
//
// Each class keeps its own logger, named after the class, obtained once:
//     static log4cplus::Logger& logger() {
//         static auto l = log4cplus::Logger::getInstance("X"); ...
//     }
// or simply through TARN_CLASS_LOGGER below, and logs with the LOG4CPLUS_* macros so that the
// level test happens before a message is built.
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <string>
#include <vector>

namespace tarn {

// Configures the default hierarchy from a properties file. When the file is missing or
// unreadable, a console appender at INFO is installed instead so that a newcomer still sees
// what happens. Returns true when the file was used. Safe to call more than once.
bool init_logging(const std::string& properties_path);

// Configures the default hierarchy again from the properties file while other threads log (the
// log files are opened again too, which a log rotation wants). Returns one line per logger
// whose level changed: "<logger>: <old> -> <new>". False in `used` when the file is missing or
// unreadable; the configuration then stays as it was.
std::vector<std::string> reload_logging(const std::string& properties_path, bool& used);

// Console appender at the given level (tests use WARN to keep their output short).
void init_console_logging(log4cplus::LogLevel level);

// Logger for a class, created on first use and kept for the life of the process.
log4cplus::Logger class_logger(const char* name);

}  // namespace tarn

// Declares a function-local static logger named after the class; use inside a .cpp file:
//     TARN_CLASS_LOGGER(ConfigReader)
//     ... LOG4CPLUS_WARN(logger(), "text" << value);
#define TARN_CLASS_LOGGER(name)                                          \
    namespace {                                                          \
    log4cplus::Logger& logger() {                                        \
        static log4cplus::Logger instance = ::tarn::class_logger(#name); \
        return instance;                                                 \
    }                                                                    \
    }
