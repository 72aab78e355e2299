#pragma once
// Operator-side connection to the loopback monitor port of a running server: asks for a scan
// of directories and reads the scan progress record.
//
// One request at a time, each bounded by the time-out from its send to its whole answer. After
// any failure the connection is closed (the stream position is no longer known); the next
// request connects again only when the caller calls connect().
#include <cstdint>
#include <string>
#include <vector>

#include "common/scanstat.h"
#include "monitorcommand/C2SCommand.h"
#include "monitorcommand/C2SStreamSplitter.h"

namespace tarn {

class MonitorClient {
public:
    // What kind of failure the last failed call met.
    enum class Failure { none, refused, timed_out, closed, invalid_answer, other };

    static constexpr uint16_t kDefaultPort = 7352;
    static constexpr int kDefaultTimeoutMs = 5000;
    // A progress answer carries the path of the file being hashed, which may be longer than
    // a request could be.
    static constexpr uint32_t kMaxAnswerBodyLength = 65536;

    explicit MonitorClient(int timeout_ms = kDefaultTimeoutMs) : m_timeout_ms(timeout_ms) {}
    ~MonitorClient();
    MonitorClient(const MonitorClient&) = delete;
    MonitorClient& operator=(const MonitorClient&) = delete;

    // Connects to 127.0.0.1:port within the time-out.
    bool connect(uint16_t port = kDefaultPort);
    void close();
    bool connected() const { return m_fd >= 0; }

    // SCAN_DIR with the directories as one list text; `result` gets the server's m_result.
    bool scan_dir(const std::vector<std::string>& dirs, uint16_t& result);
    bool get_scan_rate(ScanStatRecord& record);

    // What went wrong in the last failed call, for the operator.
    const std::string& error() const { return m_error; }
    Failure failure() const { return m_failure; }

    // The list text the server takes: entries joined with ';'. False (with the reason) for an
    // empty entry, an entry holding ';' (it could not be told apart from two entries) or a
    // list too long for one command.
    static bool make_dir_list(const std::vector<std::string>& dirs, std::string& text,
                              std::string& error);

private:
    // Sends `request` and waits for an answer of the type `expected`.
    C2SCommandPtr exchange(const C2SCommand& request, uint16_t expected);
    bool send_all(const std::vector<uint8_t>& bytes, int64_t deadline_ms);
    C2SCommandPtr read_command(int64_t deadline_ms);
    // Waits for `events` on the socket until the deadline; false (error and failure set)
    // otherwise.
    bool wait_for(short events, int64_t deadline_ms);
    bool fail(const std::string& error, Failure failure);

    int m_fd = -1;
    int m_timeout_ms;
    C2SStreamSplitter m_splitter{kMaxAnswerBodyLength};
    std::string m_error;
    Failure m_failure = Failure::none;
};

}  // namespace tarn
