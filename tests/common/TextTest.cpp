/*
 * Table-driven checks of the text helpers: size formatting, hex encoding and decoding, suffix
 * tests, the two splitting styles and trimming. Each table pairs an input with its expected
 * output, and the input is streamed into the failure message so a failing row names itself.
 */
#include "common/Text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace tarn;

namespace {

struct SizeCase {
    uint64_t bytes;
    const char* text;
};

TEST(Text, SizeStringSwitchesUnitsAtItsThresholds) {
    // Units step by 1024 and switch only at 100 of the next unit: 102400 is 100*1024 and becomes
    // 100K, while 102399 stays in bytes. G is the largest unit, so 5<<40 prints as 5120G.
    const SizeCase cases[] = {
        {0, "0"},
        {102399, "102399"},
        {102400, "100K"},
        {104857599, "102399K"},
        {104857600, "100M"},
        {(25ULL << 32) - 1, "102399M"},
        {25ULL << 32, "100G"},
        {5ULL << 40, "5120G"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(size_string(c.bytes), c.text) << c.bytes;
}

TEST(Text, HexEncodeIsUppercaseTwoDigitsPerByte) {
    const uint8_t bytes[] = {0x00, 0x1A, 0x2B, 0xFF};
    EXPECT_EQ(hex_encode(bytes, sizeof bytes), "001A2BFF");
    EXPECT_EQ(hex_encode(bytes, 0), "");
    EXPECT_EQ(hex_encode(std::string("\x7f\x80", 2)), "7F80");
}

TEST(Text, HexDecodeCases) {
    struct Case {
        const char* hex;
        bool ok;
        std::string bytes;
    };
    const Case cases[] = {
        {"", true, ""},
        {"001A2BFF", true, std::string("\x00\x1A\x2B\xFF", 4)},
        {"001a2bff", true, std::string("\x00\x1A\x2B\xFF", 4)},
        // Letters beyond F count as base-36 digits: 'g' is 16.
        {"0g", true, "\x10"},
        {"ABC", false, ""},
        {"0-", false, ""},
        {" 1", false, ""},
        {"12\n4", false, ""},
    };
    for (const auto& c : cases) {
        // out starts non-empty so the check can show that a rejected string leaves it unchanged
        // instead of clearing it.
        std::string out = "untouched";
        EXPECT_EQ(hex_decode(c.hex, out), c.ok) << c.hex;
        EXPECT_EQ(out, c.ok ? c.bytes : "untouched") << c.hex;
    }
}

TEST(Text, HexDecodeIntoBufferRefusesShortBufferAndOddLengthWithoutWriting) {
    uint8_t buf[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_FALSE(hex_decode("0102", buf, 1));
    // An odd digit count is refused even when the buffer has room for the bytes.
    EXPECT_FALSE(hex_decode("01020", buf, 3));
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(buf[2], 0xEE);
    ASSERT_TRUE(hex_decode("0102", buf, 3));
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x02);
    EXPECT_EQ(buf[2], 0xEE);
}

TEST(Text, EndsWith) {
    EXPECT_TRUE(ends_with("film.rmvb", ".rmvb"));
    EXPECT_FALSE(ends_with("film.RMVB", ".rmvb"));
    EXPECT_TRUE(ends_with_nocase("film.RMVB", ".rmvb"));
    EXPECT_FALSE(ends_with_nocase("film.rmvbx", ".rmvb"));
    EXPECT_FALSE(ends_with("b", "ab"));
    EXPECT_FALSE(ends_with_nocase("b", "ab"));
    EXPECT_TRUE(ends_with("abc", ""));
}

struct SplitCase {
    const char* s;
    const char* sep;
    std::vector<std::string> pieces;
};

TEST(Text, SplitKeepsInnerEmptyPiecesAndDropsTrailingOne) {
    const SplitCase cases[] = {
        {"a;;b;", ";", {"a", "", "b"}},
        {";a", ";", {"", "a"}},
        {"", ";", {}},
        {";", ";", {""}},
        {"abc", ";", {"abc"}},
        {"a::b::", "::", {"a", "b"}},
        {"a:b::c", "::", {"a:b", "c"}},
        {"a;b", "", {"a;b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split(c.s, c.sep), c.pieces) << c.s << " / " << c.sep;
}

TEST(Text, TokenizeFollowsStrtokRules) {
    const SplitCase cases[] = {
        {" a  b ", " ", {"a", "b"}},
        {"a,b;;c", ",;", {"a", "b", "c"}},
        {";;;", ";", {}},
        {"", " ", {}},
        {"abc", "", {"abc"}},
        {"x=1\t y=2", " \t", {"x=1", "y=2"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tokenize(c.s, c.sep), c.pieces) << c.s;
}

TEST(Text, TrimTakesSpacesTabsAndLineEndsFromBothEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {" \t\r\n", ""}, {"  a b\t\r\n", "a b"}, {"x", "x"}, {"\tx \ty\n", "x \ty"}};
    for (const auto& c : cases)
        EXPECT_EQ(tarn::trim(c.first), c.second) << "'" << c.first << "'";
}

}  // namespace
