/*
 * Tests ByteBuffer, a cursor over a fixed byte array supplied by the caller. It stores integers
 * little-endian, or big-endian when the third constructor argument is true, and stores strings
 * with a 4-byte length prefix. Writes, reads and skips that do not fit are refused and leave the
 * position where it was. A refused read sets overrun(), and the reads that return a value give 0.
 */
#include "common/ByteBuffer.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tarn;

TEST(ByteBuffer, LittleEndianLayout) {
    uint8_t buf[32] = {};
    ByteBuffer w(buf, sizeof buf);
    ASSERT_TRUE(w.write_u8(0x01));
    ASSERT_TRUE(w.write_u16(0x0203));
    ASSERT_TRUE(w.write_u32(0x04050607));
    ASSERT_TRUE(w.write_u64(0x08090a0b0c0d0e0fULL));
    ASSERT_TRUE(w.write_string("ab"));
    // Traced: 01; 0x0203 as 03 02; 0x04050607 as 07..04; the u64 as 0f..08; "ab" as the length 2
    // in four bytes, then 'a' and 'b'. That makes 21 bytes.
    const std::vector<uint8_t> expect = {0x01, 0x03, 0x02, 0x07, 0x06, 0x05, 0x04, 0x0f,
                                         0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x09, 0x08, 0x02,
                                         0x00, 0x00, 0x00, 'a',  'b'};
    ASSERT_EQ(w.position(), static_cast<int32_t>(expect.size()));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + expect.size()), expect);

    // The reader covers only the written length, so remaining() reaches exactly 0.
    ByteBuffer r(buf, w.position());
    EXPECT_EQ(r.read_u8(), 0x01);
    EXPECT_EQ(r.read_u16(), 0x0203);
    EXPECT_EQ(r.read_u32(), 0x04050607u);
    EXPECT_EQ(r.read_u64(), 0x08090a0b0c0d0e0fULL);
    EXPECT_EQ(r.read_string(), "ab");
    EXPECT_EQ(r.remaining(), 0);
    EXPECT_FALSE(r.overrun());
}

TEST(ByteBuffer, SwapStoresBigEndian) {
    uint8_t buf[4] = {};
    ByteBuffer w(buf, 4, true);
    ASSERT_TRUE(w.write_u32(0x01020304));
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[3], 0x04);
    ByteBuffer r(buf, 4, true);
    EXPECT_EQ(r.read_u32(), 0x01020304u);
}

TEST(ByteBuffer, Boundaries) {
    uint8_t buf[8] = {};
    ByteBuffer w(buf, 8);
    ASSERT_TRUE(w.skip(4));
    EXPECT_TRUE(w.write_u32(7));
    // Skipping 4 and writing a u32 fills all 8 bytes, so one more byte is refused and the position
    // stays 8.
    EXPECT_FALSE(w.write_u8(1));
    EXPECT_EQ(w.position(), 8);

    ByteBuffer e(buf, 8);
    // A length of -1 writes only a 4-byte length field, whose bytes are zero, for both "" and
    // nullptr; at position 8, "x" needs 5 more bytes and is refused.
    EXPECT_TRUE(e.write_bytes_with_length("", -1));
    EXPECT_EQ(e.position(), 4);
    EXPECT_TRUE(e.write_bytes_with_length(nullptr, -1));
    EXPECT_EQ(e.position(), 8);
    EXPECT_EQ(buf[0] | buf[1] | buf[2] | buf[3], 0);
    EXPECT_FALSE(e.write_bytes_with_length("x", 1));

    ByteBuffer s(buf, 8);
    // A skip that would reach exactly the end is refused, while one to the last byte is allowed. A
    // skip of -8 from 7 is refused. high_water() records 7, the furthest position reached.
    EXPECT_FALSE(s.skip(8));  // to the very end
    EXPECT_TRUE(s.skip(7));   // to the last byte
    EXPECT_FALSE(s.skip(-8));
    EXPECT_EQ(s.high_water(), 7);
}

TEST(ByteBuffer, ShortReadsAreRefused) {
    uint8_t buf[3] = {1, 2, 3};
    ByteBuffer r(buf, 3);
    uint32_t v = 99;
    // 3 bytes cannot hold a u32, so v keeps 99 and the position stays 0.
    EXPECT_FALSE(r.read_u32(v));
    EXPECT_EQ(v, 99u);
    EXPECT_EQ(r.position(), 0);
    EXPECT_TRUE(r.overrun());
    // After a refused read, a u16 that fits still succeeds, reading 01 02 as 0x0201; the u64 that
    // follows, with only one byte left, gives 0 without moving.
    EXPECT_EQ(r.read_u16(), 0x0201);
    EXPECT_EQ(r.read_u64(), 0u);
    EXPECT_EQ(r.position(), 2);
    uint8_t out[4];
    // One byte remains, so 2 bytes are refused, and a negative count is refused too.
    EXPECT_FALSE(r.read_bytes(out, 2));
    EXPECT_FALSE(r.read_bytes(out, -1));
}

TEST(ByteBuffer, ReadStringBadLengths) {
    // Length 0, then a length larger than what remains: both give an empty text.
    uint8_t buf[] = {0, 0, 0, 0, 9, 0, 0, 0, 'a'};
    ByteBuffer r(buf, sizeof buf);
    EXPECT_EQ(r.read_string(), "");
    EXPECT_EQ(r.position(), 4);
    EXPECT_EQ(r.read_string(), "");
    // Position 8 shows that the 4-byte length field is taken even when its text is not, so the
    // oversized length consumes bytes 4 to 7.
    EXPECT_EQ(r.position(), 8);
}
