#include "distserver/event/PipeResultEvent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "distserver/event/SelectEventServer.h"
#include "support/LogCapture.h"

namespace tarn {
namespace {

std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list)
        out.push_back(static_cast<char>(b));
    return out;
}

std::string seq(int first, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out.push_back(static_cast<char>(first + i));
    return out;
}

// The documented layouts, byte by byte.
const std::string kSendFile = bytes({0x01, 0,    0,    0,    0x07, 0, 0,    0, 0x0A, 0, 0, 0x01,  //
                                     0xFF, 0xFF, 0xFF, 0xFF, 0x68, 0, 0,    0,                    //
                                     0x34, 0x12, 0,    0,    0,    0, 0x01, 0});
const std::string kFileList = bytes({0x02, 0,    0,    0,    0x88, 0x77, 0x66, 0x55, 0x44, 0x33,
                                     0x22, 0x11, 0xEF, 0xCD, 0xAB, 0,    0,    0,    0,    0});
const std::string kPeerCount = bytes({0x03, 0, 0, 0}) + seq(1, 20) +
                               bytes({0x00, 0xF2, 0x05, 0x2A, 0x01, 0, 0, 0, 0x2A, 0, 0, 0});
const std::string kMvFile = bytes({0x05, 0, 0, 0, 70,  0, 0, 0, 0, 0, 0, 0, 1, 0,  0, 0, 'a',
                                   1,    0, 0, 0, 'b', 7, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0}) +
                            seq(0x41, 20) + bytes({20, 0, 0, 0}) + seq(0x61, 20);

SendFileResult send_file_value() {
    SendFileResult r;
    r.m_socket = 7;
    r.m_peer_ip = 0x0100000A;  // 10.0.0.1 as stored in memory
    r.m_result = -1;
    r.m_error = 104;
    r.m_envelope_sent = 0x1234;
    r.m_data_sent = 0x10000;
    return r;
}

MvFileResultEx mv_file_value() {
    MvFileResultEx r;
    r.m_source = "a";
    r.m_destination = "b";
    r.m_file_size = 7;
    r.m_cid = seq(0x41, 20);
    r.m_gcid = seq(0x61, 20);
    return r;
}

TEST(PipeRecordsTest, EncodersWriteTheDocumentedLayouts) {
    FileListUpdateResult list;
    list.m_seed_file_list = 0x1122334455667788ull;
    list.m_candidate_list = 0xABCDEF;
    PeerCountResult count;
    for (int i = 0; i < 20; ++i)
        count.m_cid[i] = static_cast<uint8_t>(i + 1);
    count.m_file_size = 5000000000ull;
    count.m_count = 42;

    EXPECT_EQ(kSendFile, encode_pipe_record(send_file_value()));
    EXPECT_EQ(kFileList, encode_pipe_record(list));
    EXPECT_EQ(kPeerCount, encode_pipe_record(count));
    EXPECT_EQ(kMvFile, encode_pipe_record(mv_file_value()));
}

TEST(PipeRecordsTest, FileMoveRecordsThatCannotBeWrittenAreRefused) {
    MvFileResultEx too_long = mv_file_value();
    too_long.m_source.assign(2048 - 68 - 8, 'x');  // one byte over the whole-record limit
    EXPECT_EQ("", encode_pipe_record(too_long));
    too_long.m_source.pop_back();
    EXPECT_EQ(2048u, encode_pipe_record(too_long).size());

    MvFileResultEx short_cid = mv_file_value();
    short_cid.m_cid.resize(19);
    EXPECT_EQ("", encode_pipe_record(short_cid));
}

class PipeResultEventTest : public ::testing::Test {
protected:
    int m_fds[2] = {-1, -1};
    PipeResultEvent m_event;
    std::vector<std::string> m_seen;
    std::vector<SendFileResult> m_sendfile;
    std::vector<FileListUpdateResult> m_lists;
    std::vector<PeerCountResult> m_counts;
    std::vector<MvFileResultEx> m_moves;

    void SetUp() override {
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds));
        ASSERT_EQ(0, ::fcntl(m_fds[0], F_SETFL, O_NONBLOCK));
        m_event.set_sendfile_handler([this](const SendFileResult& r) {
            m_seen.push_back("sendfile");
            m_sendfile.push_back(r);
        });
        m_event.set_filelist_update_handler([this](const FileListUpdateResult& r) {
            m_seen.push_back("filelist");
            m_lists.push_back(r);
        });
        m_event.set_peer_count_handler([this](const PeerCountResult& r) {
            m_seen.push_back("peercount");
            m_counts.push_back(r);
        });
        m_event.set_mvfile_handler([this](const MvFileResultEx& r) {
            m_seen.push_back("mvfile");
            m_moves.push_back(r);
        });
    }
    void TearDown() override {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    void write_bytes(const std::string& data) {
        ASSERT_EQ(static_cast<ssize_t>(data.size()), ::write(m_fds[1], data.data(), data.size()));
    }
    void read() { m_event.handle_read(m_fds[0], nullptr); }
};

TEST_F(PipeResultEventTest, RecordsWrittenBackToBackAreAllHandledInOneRead) {
    write_bytes(kSendFile + kFileList + kPeerCount + kMvFile);
    read();
    ASSERT_EQ((std::vector<std::string>{"sendfile", "filelist", "peercount", "mvfile"}), m_seen);

    const SendFileResult& s = m_sendfile[0];
    EXPECT_EQ(7u, s.m_socket);
    EXPECT_EQ(0x0100000Au, s.m_peer_ip);
    EXPECT_EQ(-1, s.m_result);
    EXPECT_EQ(104, s.m_error);
    EXPECT_EQ(0x1234u, s.m_envelope_sent);
    EXPECT_EQ(0x10000u, s.m_data_sent);
    EXPECT_EQ(0x1122334455667788ull, m_lists[0].m_seed_file_list);
    EXPECT_EQ(0xABCDEFull, m_lists[0].m_candidate_list);
    EXPECT_EQ(20, m_counts[0].m_cid[19]);
    EXPECT_EQ(5000000000ull, m_counts[0].m_file_size);
    EXPECT_EQ(42, m_counts[0].m_count);
    const MvFileResultEx& m = m_moves[0];
    EXPECT_EQ(0, m.m_result);
    EXPECT_EQ("a", m.m_source);
    EXPECT_EQ("b", m.m_destination);
    EXPECT_EQ(7u, m.m_file_size);
    EXPECT_EQ(seq(0x41, 20), m.m_cid);
    EXPECT_EQ(seq(0x61, 20), m.m_gcid);
    EXPECT_EQ(0u, m_event.pending_bytes());
}

TEST_F(PipeResultEventTest, RecordsSplitAcrossReadsAreKeptUntilComplete) {
    const std::string stream = kMvFile + kSendFile + kPeerCount;
    // Cuts inside the type word, inside the length word, inside a body and on a boundary.
    const std::vector<size_t> cuts = {2, 6, 40, kMvFile.size(), kMvFile.size() + 27, stream.size()};
    size_t from = 0;
    std::vector<size_t> handled_after;
    for (size_t cut : cuts) {
        write_bytes(stream.substr(from, cut - from));
        read();
        handled_after.push_back(m_seen.size());
        from = cut;
    }
    EXPECT_EQ((std::vector<size_t>{0, 0, 0, 1, 1, 3}), handled_after);
    EXPECT_EQ((std::vector<std::string>{"mvfile", "sendfile", "peercount"}), m_seen);
    EXPECT_EQ("a", m_moves[0].m_source);
    EXPECT_EQ(0x10000u, m_sendfile[0].m_data_sent);
    EXPECT_EQ(42, m_counts[0].m_count);
}

TEST_F(PipeResultEventTest, MalformedRecordsAreDroppedAndTheStreamStaysInStep) {
    std::string bad_cid = kMvFile;
    bad_cid[4] = 69;   // body one byte shorter ...
    bad_cid[30] = 19;  // ... with a 19-byte CID
    bad_cid.erase(34, 1);
    std::string null_list = bytes({0x02, 0, 0, 0}) + std::string(8, '\0') + std::string(8, '\x01');
    // An oversized move body is thrown away as it arrives, whatever it contains.
    std::string oversized = bytes({0x05, 0, 0, 0, 0x88, 0x13, 0, 0}) + std::string(5000, '\x01');

    test::LogCapture log("PipeResultEvent");
    write_bytes(bytes({0x09, 0, 0, 0}) + bad_cid + null_list + oversized.substr(0, 3000));
    read();
    write_bytes(oversized.substr(3000) + kSendFile);
    read();

    EXPECT_EQ(std::vector<std::string>{"sendfile"}, m_seen);
    EXPECT_EQ(7u, m_sendfile[0].m_socket);
    EXPECT_TRUE(log.contains("error cidlen = 19"));
    EXPECT_TRUE(log.contains("read MVFILE_RESULT from pipe failed"));
    EXPECT_TRUE(log.contains("read length error length = 5000"));
    EXPECT_TRUE(log.contains("filelist update result with a null list, dropped."));
    EXPECT_EQ(0u, m_event.pending_bytes());
}

TEST_F(PipeResultEventTest, ABusyPipeYieldsToTheLoopAndLosesNothing) {
    std::string many;
    for (int i = 0; i < 3000; ++i)
        many += kSendFile;  // more than one event reads
    write_bytes(many);
    read();
    const size_t first = m_seen.size();
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, 3000u);
    read();
    EXPECT_EQ(3000u, m_seen.size());
    EXPECT_EQ(0u, m_event.pending_bytes());
}

TEST_F(PipeResultEventTest, EndOfStreamStopsWatchingThePipe) {
    SelectEventServer server;
    event_info info;
    info.callback = &m_event;
    ASSERT_TRUE(server.add_event(m_fds[0], EV_READ | EV_PERSIST, &info));
    ::close(m_fds[1]);
    m_fds[1] = -1;
    test::LogCapture log("PipeResultEvent");
    server.process_events();
    EXPECT_TRUE(log.contains("read pipe result, but return 0 (EOF)!!"));
    EXPECT_EQ(-1, server.index_of(m_fds[0]));
}

}  // namespace
}  // namespace tarn
