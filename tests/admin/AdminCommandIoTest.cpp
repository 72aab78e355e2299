// The blocking client exchange over real loopback connections: what it sends, which answers it
// takes, and how it ends when the other side closes, stalls or sends a bad frame.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "AdminTestSupport.h"
#include "admincommand/AdminCmdModifyResp.h"
#include "admincommand/AdminCmdQueryFileList.h"
#include "admincommand/AdminCmdQueryListResp.h"
#include "admincommand/AdminCommandIo.h"
#include "common/SocketIo.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Writes from a thread of its own while the test reads, so that frames larger than the socket
// buffers go through; with `end` the write side is shut down afterwards (the reader sees the
// connection close).
class Writer {
public:
    Writer(int fd, Bytes bytes, bool end)
        : m_thread([fd, b = std::move(bytes), end] {
              send_all(fd, b.data(), b.size());
              if (end)
                  ::shutdown(fd, SHUT_WR);
          }) {}
    ~Writer() { m_thread.join(); }

private:
    std::thread m_thread;
};

AdminCommandPtr receive(LoopbackPair& pair, const Bytes& frame, AdminIoError& error,
                        bool end = false) {
    Writer writer(pair.server(), frame, end);
    return AdminCommandIo::receive_command(pair.client(), 5000, &error);
}

Bytes query_list_resp_body(size_t address_length) {
    return Wire()
        .u16(102)
        .u32(0)
        .u32(1)
        .u32(static_cast<uint32_t>(45 + address_length))
        .id(0xC1)
        .u64(1)
        .u8(1)
        .u64(2)
        .u32(static_cast<uint32_t>(address_length))
        .fill(address_length, 'a')
        .bytes();
}

}  // namespace

TEST(AdminCommandIo, SendsTheFrameAndReturnsTheAnswer) {
    LoopbackPair pair;
    AdminCmdQueryFileList query;
    query.m_by_what = 1;
    query.set_time(0x01020304);
    const Bytes expected = from_hex("0A000000 E5D9274C 04030201 27000000 6500 01" + id_field("00") +
                                    "0000000000000000 00000000");
    Bytes request(expected.size());
    std::thread server([&] {
        ASSERT_EQ(recv_exact(pair.server(), request.data(), request.size()), 1);
        const Bytes answer = frame_of(Wire().u16(102).u32(0).u32(0).bytes());
        send_all(pair.server(), answer.data(), answer.size());
    });
    AdminIoError error = AdminIoError::timed_out;
    AdminCommandPtr answer = AdminCommandIo::send_command(pair.client(), query, 5000, &error);
    server.join();
    EXPECT_EQ(request, expected);
    ASSERT_TRUE(answer);
    EXPECT_EQ(error, AdminIoError::none);
    EXPECT_EQ(answer->name(), "QUERYLIST_RESP");
}

TEST(AdminCommandIo, AcceptsBothMagicsAndBodiesBelowTheBufferSize) {
    AdminLogs logs;
    struct Case {
        const char* what;
        Bytes frame;
        bool accepted;
    } cases[] = {
        {"second magic", frame_of(Wire().u16(214).u32(0).bytes(), kAdminDelFilesMagic), true},
        {"body of 49151", frame_of(query_list_resp_body(49151 - 59)), true},
        {"body of 16385", frame_of(query_list_resp_body(16385 - 59)), true},
        {"body of 49152", frame_of(query_list_resp_body(49152 - 59)), false},
        {"body of 0", Wire().u32(10).u32(kAdminMagic).u32(0).u32(0).bytes(), false},
        {"version 11", frame_of(Wire().u16(214).u32(0).bytes(), kAdminMagic, 11), false},
        {"other magic", frame_of(Wire().u16(214).u32(0).bytes(), 0x12345678u), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackPair pair;
        AdminIoError error = AdminIoError::none;
        // A refused header leaves its body unread in the socket; the writer must not wait for it.
        AdminCommandPtr command =
            c.accepted ? receive(pair, c.frame, error)
                       : receive(pair, Bytes(c.frame.begin(), c.frame.begin() + 16), error);
        EXPECT_EQ(static_cast<bool>(command), c.accepted);
        EXPECT_EQ(error, c.accepted ? AdminIoError::none : AdminIoError::bad_header);
    }
    EXPECT_TRUE(logs.contains("invalid admin command body length: 49152"));
    EXPECT_TRUE(logs.contains("invalid admin command body length: 0"));
    EXPECT_TRUE(logs.contains("invalid admin protocol version: 11"));
    EXPECT_TRUE(logs.contains("invalid admin cmd magic number: 305419896"));
}

TEST(AdminCommandIo, EndsOnCloseStallAndBadCommand) {
    const Bytes whole = frame_of(Wire().u16(104).u32(1).bytes());
    AdminLogs logs;
    {
        LoopbackPair pair;
        AdminIoError error = AdminIoError::none;
        EXPECT_FALSE(receive(pair, Bytes(whole.begin(), whole.begin() + 10), error, true));
        EXPECT_EQ(error, AdminIoError::closed);
        EXPECT_TRUE(logs.contains("failed to receive admin command header, ret=0"));
    }
    {
        LoopbackPair pair;
        AdminIoError error = AdminIoError::none;
        EXPECT_FALSE(receive(pair, Bytes(whole.begin(), whole.end() - 1), error, true));
        EXPECT_EQ(error, AdminIoError::closed);
        EXPECT_TRUE(logs.contains("failed to receive admin command body, ret=0"));
    }
    {
        // Half a body and then nothing: the time-out ends the wait.
        LoopbackPair pair;
        send_all(pair.server(), whole.data(), whole.size() - 2);
        AdminIoError error = AdminIoError::none;
        EXPECT_FALSE(AdminCommandIo::receive_command(pair.client(), 100, &error));
        EXPECT_EQ(error, AdminIoError::timed_out);
    }
    {
        // The socket's own receive time-out ends an unlimited wait the same way.
        LoopbackPair pair;
        set_socket_timeouts(pair.client(), 1);
        AdminIoError error = AdminIoError::none;
        EXPECT_FALSE(AdminCommandIo::receive_command(pair.client(), 0, &error));
        EXPECT_EQ(error, AdminIoError::timed_out);
    }
    {
        LoopbackPair pair;
        AdminIoError error = AdminIoError::none;
        EXPECT_FALSE(receive(pair, frame_of(Wire().u16(410).u32(7).bytes()), error));
        EXPECT_EQ(error, AdminIoError::bad_command);
    }
}

TEST(AdminCommandIo, CommandLargerThanTheBufferIsNotSent) {
    AdminLogs logs;
    LoopbackPair pair;
    AdminCmdQueryFileList query;
    query.m_filepath.assign(kAdminClientBufferSize, 'p');
    AdminIoError error = AdminIoError::none;
    EXPECT_FALSE(AdminCommandIo::send_command(pair.client(), query, 1000, &error));
    EXPECT_EQ(error, AdminIoError::encode_failed);
    pair.close_server();
    // Nothing reached the other side (its end is closed now, so the read sees the end at once).
    char byte;
    EXPECT_LE(::recv(pair.client(), &byte, 1, MSG_DONTWAIT), 0);
}
