/*
 * Lays out a runtime tree under a temporary directory and copies the program into bin/. Every file
 * helper works on a path below that root. write is passed to the TempDir. A missing file reads as
 * empty, and remove deletes whole directories and ignores errors, such as a path that is not
 * there. write_console_logging writes log4cplus properties that send everything to the console.
 */
#include "support/RuntimeTree.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tarn::test {

RuntimeTree::RuntimeTree(const std::string& program) {
    for (const char* dir :
         {"bin", "conf", "dat", "stat", "sysfile", "seedfilelist", "sessionlog", "db"}) {
        fs::create_directories(fs::path(root()) / dir);
    }
    m_binary = path("bin/" + fs::path(program).filename().string());
    // A program already in bin/ is overwritten.
    fs::copy_file(program, m_binary, fs::copy_options::overwrite_existing);
}

std::string RuntimeTree::write(const std::string& relative, const std::string& content) const {
    return m_dir.write(relative, content);
}

std::string RuntimeTree::read(const std::string& relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void RuntimeTree::remove(const std::string& relative) const {
    std::error_code ec;
    // The error_code overload turns a missing path into a no-op instead of an exception.
    fs::remove_all(path(relative), ec);
}

void RuntimeTree::write_console_logging(const std::string& relative,
                                        const std::string& level) const {
    write(
        relative,
        "log4cplus.rootLogger=" + level +
            ", STDOUT\n"
            "log4cplus.appender.STDOUT=log4cplus::ConsoleAppender\n"
            "log4cplus.appender.STDOUT.ImmediateFlush=true\n"
            "log4cplus.appender.STDOUT.layout=log4cplus::PatternLayout\n"
            "log4cplus.appender.STDOUT.layout.ConversionPattern=%D{%H:%M:%S.%q} %-5p [%c] %m%n\n");
}

}  // namespace tarn::test
