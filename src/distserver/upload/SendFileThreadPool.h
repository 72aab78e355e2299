#pragma once
// Worker threads that write response envelopes and file data to peer sockets, so that the main
// thread never blocks on a file read. All requests for files of one size go to one worker;
// each outcome goes back to the main thread through SendFileCompletions, posted to the loop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/SDQueue.h"
#include "common/SDThread.h"
#include "distserver/upload/FileMappings.h"
#include "distserver/upload/SendFileResult.h"
#include "distserver/upload/SocketOwners.h"

namespace tarn {

class AppClock;
struct UploadSettings;

// One send-file job, queued by value.
struct SendFileRequestEx {
    int32_t m_socket = -1;
    uint32_t m_peer_ip = 0;  // network byte order, as the session saw it
    int32_t m_file_handle = -1;
    uint64_t m_file_size = 0;
    uint16_t m_cmd_id = 0;  // 90 GET or 106 REQUEST
    uint16_t m_version = 0;
    uint32_t m_sequence = 0;  // the GET's; 0 for REQUEST
    uint64_t m_offset = 0;
    uint32_t m_length = 0;
    uint32_t m_max_packet_size = 0;  // REQUEST only; 0 means 4096
    uint32_t m_envelope_sent = 0;    // resuming: bytes of the first envelope already out
    uint32_t m_data_sent = 0;        // resuming: data bytes already out
    // Data bytes this hand-over may send (the speed limits' grant); at it the worker stops
    // with SendFileResult::kPaced.
    uint64_t m_allowance = UINT64_MAX;
    uint64_t m_enqueue_time = 0;  // seconds; stamped by the pool
    // The session's framing, carried here so that the worker never reads the session map.
    uint8_t m_tmp_protocol = 0;
    // The connection the session holds the socket under (SocketOwners).
    uint64_t m_connection = 0;
};

class SendFileThreadPool {
public:
    // Receives each result (the application writes it to the notification pipe). Called on
    // the worker threads.
    using ResultWriter = std::function<void(const SendFileResult&)>;

    static constexpr int kWindowRequests = 100000;
    static constexpr int kQueueWaitMs = 5000;
    static constexpr uint32_t kDefaultPacketSize = 4096;
    static constexpr uint32_t kMaxGetData = 65536;
    static constexpr uint64_t kLongWaitSecs = 11;
    // File data of one gathered send from a file's mapping, and from a buffer where the file
    // cannot be mapped.
    static constexpr uint64_t kMappedBatchBytes = 1048576;
    static constexpr size_t kGatherBytes = 262144;

    // One queue of `max_connections` requests per thread.
    SendFileThreadPool(const UploadSettings& settings, ResultWriter writer, const AppClock& clock);
    // Stops the workers still running and waits for them.
    ~SendFileThreadPool();
    SendFileThreadPool(const SendFileThreadPool&) = delete;
    SendFileThreadPool& operator=(const SendFileThreadPool&) = delete;

    // False when a worker could not be started: those that had started are stopped again and
    // the pool can be started anew.
    bool start();
    // Asks every worker to stop without waiting.
    void request_stop();
    // Waits for every worker asked to stop.
    void join();
    // Main thread only.
    bool add_request(SendFileRequestEx request);
    // One status line; the peaks and send counters are reset by reading them.
    std::string status_line();

    int thread_count() const { return static_cast<int>(m_queues.size()); }
    // Queue a file size is assigned to, -1 when none yet (main thread only). A request of the
    // file goes there unless that queue has requests waiting and another has fewer.
    int queue_of(uint64_t file_size) const;
    // Requests waiting in queue `q`.
    int pending(int q) const { return m_queues[size_t(q)]->size(); }

    // Work of one request, on the calling thread: returns the result record it would write.
    SendFileResult do_sendfile(SendFileRequestEx& request);

    // Who holds each socket: a request is served only while its connection still does.
    SocketOwners& socket_owners() { return m_owners; }

private:
    class SendFileHandler;
    struct QueueStat {
        int files = 0;
        int recent = 0;  // requests in the current window
        int prev = 0;    // requests in the previous window
    };

    int choose_queue();
    int handle_sendfile_request(SendFileRequestEx& request, int& error);
    int send_p2p_request(SendFileRequestEx& request, int& error);
    int send_p2p_get(SendFileRequestEx& request, int& error);
    // Envelope bytes from `sent` on; 1 all sent, 0 would block, -1 error. `sent` follows.
    // `data_follows`: file data is sent right after the envelope.
    int send_envelope(int fd, const uint8_t* data, uint32_t len, uint32_t& sent, int& error,
                      bool data_follows);
    // File data; 1 all sent, 0 would block, -1 error; `sent` gets the bytes that went out.
    int send_data(int fd, int file_fd, uint64_t offset, uint64_t len, uint64_t& sent, int& error);
    // Envelopes and data of many packets of `packet` bytes gathered into one send. Same return
    // values and bookkeeping as send_p2p_request.
    int send_packets(SendFileRequestEx& request, uint64_t packet, int& error);
    // One read of the file at `pos`, retried when interrupted; `done` of `len` bytes are
    // already through (for the log). The bytes read, or -1 with `error` set (EIO when the
    // file ends first).
    static ssize_t read_at(int file_fd, uint8_t* buffer, size_t want, uint64_t pos, uint64_t done,
                           uint64_t len, int& error);
    // `len` bytes of the file from `offset` into `buffer`: 1, or -1 with `error` set.
    static int read_batch(int file_fd, uint64_t offset, uint8_t* buffer, uint64_t len, int& error);
    void write_result(const SendFileResult& result);
    bool socket_still_ours(const SendFileRequestEx& request) const;
    uint64_t now_seconds() const;

    // Claimed and released on the main thread, read by the workers (atomic slots).
    SocketOwners m_owners;
    // Shared by the workers (its own lock).
    FileMappings m_mappings;
    ResultWriter m_writer;
    const AppClock& m_clock;
    int m_queue_capacity;
    bool m_check_file_before_send;

    std::vector<std::unique_ptr<SDQueue<SendFileRequestEx>>> m_queues;
    std::vector<std::unique_ptr<SendFileHandler>> m_workers;
    bool m_started = false;  // main thread only

    // Queue assignment and windows: main thread only.
    std::map<uint64_t, int> m_file_queue;
    std::vector<QueueStat> m_queue_stats;
    int32_t m_since_reset = 0;
    uint64_t m_requests_ever = 0;

    std::atomic<int> m_active_threads{0};
    std::atomic<int> m_send_ok{0};    // requests finished since the last status line
    std::atomic<int> m_send_part{0};  // requests that stopped on a full socket
};

}  // namespace tarn
