/*
 * Round-trips names through escape_line_field and unescape_line_field. Control bytes, DEL and NUL
 * become \xNN escapes, the | inside a{|}b becomes \x7c, and a backslash is escaped only where it
 * would otherwise read as an escape.
 */
#include "common/LineField.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarn;

namespace {

TEST(LineField, LineFieldEscapesKeepOneRecordOnOneLineAndPlainNamesAsTheyAre) {
    struct Case {
        std::string plain;
        std::string written;
    };
    const Case cases[] = {
        {"/data/films/plain name.rmvb", "/data/films/plain name.rmvb"},
        {"C:\\films\\x.rm", "C:\\films\\x.rm"},
        {"a|b{c}d", "a|b{c}d"},
        {std::string("new\nline.bin"), "new\\x0aline.bin"},
        {std::string("X\r\nFORGED-LINE\t\x7f"), "X\\x0d\\x0aFORGED-LINE\\x09\\x7f"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"a{|}b", "a{\\x7c}b"},
        // A backslash that would read as an escape is written as one.
        {"lit\\x0aeral", "lit\\x5cx0aeral"},
        {"lit\\x41", "lit\\x41"},
    };
    // Each row is checked three ways: the exact escaped text, no newline left in it, and
    // unescaping back to the original.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const std::string written = escape_line_field(c.plain);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(written.find('\n'), std::string::npos);
        EXPECT_EQ(unescape_line_field(written), c.plain);
    }
}

}  // namespace
