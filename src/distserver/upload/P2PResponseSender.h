#pragma once
// The send half of one peer connection: writes responses to the socket, keeps what the socket
// could not take yet, queues responses that must wait, and hands file data to the send-file
// pool, whose worker owns the socket for writing until its result comes back. Main thread only.
#include <cstdint>
#include <list>
#include <memory>

#include "distserver/upload/SendFileResult.h"
#include "p2pcommand/P2PCommand.h"

namespace tarn {

class P2PFrameReader;
class SendFileThreadPool;
struct P2PSessionError;

class P2PResponseSender {
public:
    // add_sendfile_request: a worker already has the socket.
    static constexpr int kAlreadyWaiting = -2;

    // Responses go out in the framing the peer's commands came in (`framing`).
    P2PResponseSender(int fd, uint32_t remote_addr, SendFileThreadPool& pool,
                      const P2PFrameReader& framing, P2PSessionError& error);
    ~P2PResponseSender();
    P2PResponseSender(const P2PResponseSender&) = delete;
    P2PResponseSender& operator=(const P2PResponseSender&) = delete;

    // -1 failure, 0 part of it is still to go out, 1 sent. Responses that carry file data are
    // refused: their data only ever goes through the send-file pool.
    int send_response(P2PCommand& response);
    // Sends the responses queued behind the current one, in order, until one stays partly
    // unsent (0) or fails (-1); 1 when all went out.
    int send_queued_responses();
    void queue_response(std::unique_ptr<P2PCommand> response);
    // Removes the queued responses with this command id; returns how many went.
    size_t remove_queued_responses(uint8_t cmd_id);
    // What is left of the current response once the socket is writable again: -1 failure, 0
    // more to send or the pool still works on it, 1 done.
    int send_response_remainder();

    // The file data the next hand-over to the pool sends.
    void start_file_part(const SendFilePart& part);
    // A file reopened for a request that waited for its file to come back into service.
    void set_file_handle(int handle) { m_file_part.handle = handle; }
    // Hands `request` (a GET or a REQUEST for a file of `file_size` bytes) to the pool, which
    // resumes after `envelope_sent` bytes of its envelope and `data_sent` bytes of its data
    // and sends at most `allowance` data bytes: 0 accepted, -1 refused, kAlreadyWaiting.
    int add_sendfile_request(const P2PCommand& request, uint64_t file_size, uint32_t envelope_sent,
                             uint64_t data_sent, uint64_t allowance);
    // Hands the current transfer back to the pool where the worker stopped last time.
    int resume_sendfile_request(const P2PCommand& request, uint64_t file_size, uint64_t allowance);

    // The pool's record for the socket, once the session has seen that it is waiting for one:
    // -1 when the session must end, else 1 with `data_offset` set to the file offset of the
    // `result.m_data_sent` bytes the worker sent.
    int take_sendfile_result(const SendFileResult& result, uint64_t& data_offset);
    // The rest of the record: 0 the worker stopped on a full socket (resumes on the next
    // writable event) or at its allowance (resumes when the limits allow), -1 failure, 1 the
    // transfer is complete and the responses queued behind it went out (else their result).
    int finish_sendfile_result(const SendFileResult& result);

    bool is_waiting_sendfile_ret() const { return m_wait_sendfile_ret != 0; }
    // A response, or the responses queued behind it, are still to go out.
    bool has_response_pending() const { return m_resp_len > 0 || !m_queued_resps.empty(); }
    // Part of the current response's envelope is still to go out.
    bool has_unsent_envelope() const { return m_resp_len > 0 && m_resp_sent < m_resp_len; }
    bool has_file_part() const { return m_file_part.handle >= 0; }

    // Main thread, before the socket is closed: from here on no worker writes to it for this
    // session, so its number may go to a new connection.
    void release_socket();

private:
    void grow_response_buffer(uint32_t needed);
    int send_envelope();
    void clear_response_state();

    const int m_fd;
    const uint32_t m_remote_addr;  // network byte order
    SendFileThreadPool& m_pool;
    const P2PFrameReader& m_framing;
    P2PSessionError& m_error;

    std::list<std::unique_ptr<P2PCommand>> m_queued_resps;
    // The capacity grows and never shrinks, but its bytes are held only while a response is
    // on its way: an idle connection (most of them, with many peers) keeps none.
    std::unique_ptr<uint8_t[]> m_resp_buf;
    uint32_t m_resp_cap = 0;
    uint32_t m_resp_len = 0;
    uint32_t m_resp_sent = 0;
    SendFilePart m_file_part;
    uint64_t m_file_part_sent = 0;
    // Envelope bytes of the packet the pool was writing when it last stopped.
    uint32_t m_sendfile_envelope_sent = 0;
    // Set while a send-file worker owns the socket for writing.
    uint8_t m_wait_sendfile_ret = 0;
    // The session's hold on its socket number, which every request to the pool carries.
    uint64_t m_connection;
};

}  // namespace tarn
