#pragma once
// A throw-away runtime tree for whole-program tests: bin/ conf/ dat/ stat/ sysfile/
// seedfilelist/ sessionlog/ db/ under a temporary directory, with the program copied (not
// linked) into bin/, so that the program's "../conf/..." paths resolve inside the tree.
#include <string>

#include "support/TempDir.h"

namespace tarn::test {

class RuntimeTree {
public:
    // Copies `program` into bin/ under its own file name.
    explicit RuntimeTree(const std::string& program);

    const std::string& root() const { return m_dir.path(); }
    // Path of the copied program.
    const std::string& binary() const { return m_binary; }
    std::string path(const std::string& relative) const { return root() + "/" + relative; }

    // Writes (or replaces) a file below the root, creating directories as needed.
    std::string write(const std::string& relative, const std::string& content) const;
    std::string read(const std::string& relative) const;
    void remove(const std::string& relative) const;

    // log4cplus settings sending everything at `level` and above to standard output, flushed
    // line by line, so that a test can wait for a log line in the captured output.
    void write_console_logging(const std::string& relative,
                               const std::string& level = "INFO") const;

private:
    TempDir m_dir;
    std::string m_binary;
};

}  // namespace tarn::test
