/*
 * Checks the fixed 28-byte pipe record of SendFileResult. encode_pipe_record must produce the byte
 * literal exactly, and the handler from sendfile_result_kind must decode those bytes back into the
 * same fields. The 0x1234 field shows the 32-bit values are stored little-endian.
 */
#include "distserver/upload/SendFileResult.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn {
namespace {

TEST(SendFileResultTest, TheRecordHasTheDocumentedLayout) {
    // Socket 7, 10.0.0.1, failure, ECONNRESET, 0x1234 envelope bytes, 0x10000 data bytes.
    const std::string literal(
        "\x01\0\0\0"
        "\x07\0\0\0"
        "\x0A\0\0\x01"
        "\xFF\xFF\xFF\xFF"
        "\x68\0\0\0"
        "\x34\x12\0\0"
        "\0\0\x01\0",
        28);
    SendFileResult r;
    r.m_socket = 7;
    r.m_peer_ip = 0x0100000A;  // 10.0.0.1 as stored in memory
    r.m_result = -1;
    // The value 104 appears as the byte 0x68 in the record.
    r.m_error = 104;
    r.m_envelope_sent = 0x1234;
    r.m_data_sent = 0x10000;
    EXPECT_EQ(literal, encode_pipe_record(r));

    SendFileResult handled;
    sendfile_result_kind([&handled](const SendFileResult& got) {
        handled = got;
    }).handle(reinterpret_cast<const uint8_t*>(literal.data()), literal.size());
    EXPECT_EQ(7u, handled.m_socket);
    EXPECT_EQ(0x0100000Au, handled.m_peer_ip);
    EXPECT_EQ(-1, handled.m_result);
    EXPECT_EQ(104, handled.m_error);
    EXPECT_EQ(0x1234u, handled.m_envelope_sent);
    EXPECT_EQ(0x10000u, handled.m_data_sent);
}

}  // namespace
}  // namespace tarn
