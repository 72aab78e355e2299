/*
 * Tests MvFileResultEx records sent through a pipe: the exact byte encoding, and refusal of
 * records over 2048 bytes or with a CID that is not 20 bytes. It also tests PipeResultEvent, which
 * takes a stream from a socket pair and splits it into records. Good records reach a registered
 * callback, and malformed ones are logged and skipped without losing the records behind them.
 */
#include "distserver/catalogue/MvFileResultEx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "distserver/event/PipeResultEvent.h"
#include "support/LogCapture.h"

namespace tarn {
namespace {

// Returns n consecutive byte values starting at first, giving distinct, recognisable CID and GCID
// bytes.
std::string seq(int first, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out.push_back(static_cast<char>(first + i));
    return out;
}

// The documented layout, byte by byte: success, "a" -> "b", 7 bytes.
const std::string kMvFile = std::string(
                                "\x05\0\0\0"
                                "\x46\0\0\0"
                                "\0\0\0\0"
                                "\x01\0\0\0"
                                "a"
                                "\x01\0\0\0"
                                "b"
                                "\x07\0\0\0\0\0\0\0"
                                "\x14\0\0\0",
                                34) +
                            seq(0x41, 20) + std::string("\x14\0\0\0", 4) + seq(0x61, 20);

// The same record as kMvFile, built field by field; kMvFile's second word, 70, is the body length
// after the 8-byte header.
MvFileResultEx value() {
    MvFileResultEx r;
    r.m_source = "a";
    r.m_destination = "b";
    r.m_file_size = 7;
    r.m_cid = seq(0x41, 20);
    r.m_gcid = seq(0x61, 20);
    return r;
}

TEST(MvFileResultExTest, TheRecordHasTheDocumentedLayout) {
    EXPECT_EQ(kMvFile, encode_pipe_record(value()));
}

TEST(MvFileResultExTest, RecordsThatCannotBeWrittenAreRefused) {
    MvFileResultEx too_long = value();
    // With every other field fixed, a record takes 77 bytes plus the source length, so 1972 source
    // bytes give 2049 and one fewer gives exactly 2048.
    too_long.m_source.assign(2048 - 68 - 8, 'x');  // one byte over the whole-record limit
    EXPECT_EQ("", encode_pipe_record(too_long));
    too_long.m_source.pop_back();
    EXPECT_EQ(2048u, encode_pipe_record(too_long).size());

    MvFileResultEx short_cid = value();
    short_cid.m_cid.resize(19);
    EXPECT_EQ("", encode_pipe_record(short_cid));
}

// The reader cuts the records out of the stream; malformed ones are dropped and the records
// behind them are still found.
TEST(MvFileResultExTest, TheReaderHandlesGoodRecordsAndDropsMalformedOnesInStep) {
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    // A non-blocking read end lets handle_read drain what is there and return instead of waiting
    // for more.
    ASSERT_EQ(0, ::fcntl(fds[0], F_SETFL, O_NONBLOCK));
    std::vector<MvFileResultEx> moves;
    PipeResultEvent reader;
    ASSERT_TRUE(reader.register_kind(
        mvfile_result_kind([&moves](const MvFileResultEx& r) { moves.push_back(r); })));

    std::string bad_cid = kMvFile;
    bad_cid[4] = 69;   // body one byte shorter ...
    bad_cid[30] = 19;  // ... with a 19-byte CID
    // Length fields are adjusted so the record still frames correctly and only the CID length is
    // wrong.
    bad_cid.erase(34, 1);
    const std::string oversized =
        std::string("\x05\0\0\0\x88\x13\0\0", 8) + std::string(5000, '\x01');
    std::string failed = kMvFile;
    // Bytes 8 to 11 are the result field; all 0xFF reads back as -1.
    failed[8] = failed[9] = failed[10] = failed[11] = '\xFF';
    const std::string stream = bad_cid + oversized + failed + kMvFile;

    test::LogCapture log("MvFileResultHandler");
    // Writing in 3000-byte pieces splits the 5008-byte oversized record across calls, so the
    // reader must keep partial data between reads.
    for (size_t at = 0; at < stream.size(); at += 3000) {
        const std::string part = stream.substr(at, 3000);
        ASSERT_EQ(static_cast<ssize_t>(part.size()), ::write(fds[1], part.data(), part.size()));
        reader.handle_read(fds[0], nullptr);
    }
    ::close(fds[0]);
    ::close(fds[1]);

    // The malformed and oversized records are dropped, leaving the failed record and the good one,
    // in stream order.
    ASSERT_EQ(2u, moves.size());
    EXPECT_EQ(-1, moves[0].m_result);
    EXPECT_EQ(0, moves[1].m_result);
    EXPECT_EQ("a", moves[1].m_source);
    EXPECT_EQ("b", moves[1].m_destination);
    EXPECT_EQ(7u, moves[1].m_file_size);
    EXPECT_EQ(seq(0x41, 20), moves[1].m_cid);
    EXPECT_EQ(seq(0x61, 20), moves[1].m_gcid);
    EXPECT_TRUE(log.contains("error cidlen = 19"));
    EXPECT_TRUE(log.contains("read MVFILE_RESULT from pipe failed"));
    EXPECT_TRUE(log.contains("read length error length = 5000"));
    // Nothing is left buffered once the last record has been delivered.
    EXPECT_EQ(0u, reader.pending_bytes());
}

}  // namespace
}  // namespace tarn
