#pragma once
// The one way whole-program tests start distnode: a runtime tree with shared files, the program
// started (with the test's words, environment or launcher) and stopped, its output, its session
// log, and raw connections to its ports. The caller enters a private network namespace first
// (enter_private_network).
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/ProgramProcess.h"
#include "support/RuntimeTree.h"

namespace tarn::test {

constexpr uint16_t kRunUploadPort = 18000;
constexpr uint16_t kRunAdminPort = 13078;
constexpr uint16_t kRunMonitorPort = 7352;
// What distnode prints once it serves.
constexpr const char* kRunningLine = "TarnDistServer is running.";
// The program's own default, for a test of films as a site has them: only media files are seed
// files, with their VOD side files and film descriptions (the run's configuration otherwise
// takes every file as a seed file).
constexpr const char* kMediaFilesOnly = "distserver.load.only.media.file=1\n";

// Content that differs from byte to byte, so that a misplaced range shows.
std::string patterned_content(size_t size, uint32_t seed);

struct SharedFile {
    std::string path;
    uint64_t size = 0;
    std::string content;  // empty for files too large to keep in memory
    uint8_t cid[20] = {};
    uint8_t gcid[20] = {};

    // Takes the size and the identifiers of what is on disk now, as the catalogue takes them;
    // false when the file cannot be read whole.
    bool identify();
};

class DistnodeRun {
public:
    // How one process of the tree's program is started, beside the fake service manager's
    // settings every process gets.
    struct Launch {
        std::vector<std::string> args;  // after the program's path: a service command word
        ProgramProcess::Env env;
        // A program the node is started under, with its words before the node's path (for
        // instance prlimit and a limit); empty: the node itself.
        std::vector<std::string> under;
    };

    // `program` is the distnode binary to copy into the tree.
    explicit DistnodeRun(const std::string& program);
    ~DistnodeRun();
    DistnodeRun(const DistnodeRun&) = delete;
    DistnodeRun& operator=(const DistnodeRun&) = delete;

    RuntimeTree& tree() { return *m_tree; }
    ProgramProcess& node() { return *m_node; }

    // A file under films/ with patterned content, identified as the catalogue will.
    const SharedFile& share(const std::string& relative, size_t size, uint32_t seed);
    // A sparse file under films/ whose identifiers (made up from `tag`) are already in its
    // index and .xcid files, as an earlier run leaves them: the start does not hash it. Null
    // when the file system cannot hold such a file.
    const SharedFile* share_identified(const std::string& relative, uint64_t size, uint32_t tag);
    // A file the test made itself; `content` may stay empty.
    const SharedFile& add_shared(SharedFile file);

    // Writes conf/distserver.conf: `extra` (whose keys win), then the ports, films/ as the seed
    // directory and every file name taken as a seed file.
    void write_config(const std::string& extra);
    // Writes the configuration, starts the program and waits until it runs. False, with the
    // program's output, when it did not.
    bool start(const std::string& extra_config, std::string& why, const Launch& how = {});
    // The same without waiting; false when the program could not be started at all.
    bool launch(const std::string& extra_config, const Launch& how = {});
    // Starts the program on the tree as it is, for a test that wrote (or removed) the
    // configuration itself.
    bool launch_as_is(const Launch& how = {});
    // Waits until the program prints kRunningLine; false, with its output, when it ended or the
    // deadline passed first.
    bool wait_running(std::string& why,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Another process of the tree's program beside the node (a second instance, a service
    // command), the caller's to wait for; null when it could not be started.
    std::unique_ptr<ProgramProcess> spawn(const Launch& how);
    // `sig` and a wait for the end; the exit code (128 + the signal number when a signal ended
    // it), or -1 when it did not end in time or was never started.
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(30), int sig = SIGTERM);

    // Today's session log, and a wait until it holds at least `lines` lines (the text then).
    std::string session_log() const;
    std::string session_log_path() const;
    std::string wait_session_lines(size_t lines, std::chrono::milliseconds timeout) const;

private:
    std::unique_ptr<RuntimeTree> m_tree;
    std::unique_ptr<ProgramProcess> m_node;
    int m_runs = 0;  // each process keeps its own output files
    std::vector<std::unique_ptr<SharedFile>> m_files;
};

// A plain TCP connection to 127.0.0.1:port for sending what no well-behaved client sends.
class RawLink {
public:
    // `rcvbuf` > 0 shrinks the receive buffer before connecting, so that the server's writes
    // stall early.
    explicit RawLink(uint16_t port, int rcvbuf = 0);
    ~RawLink();
    RawLink(const RawLink&) = delete;
    RawLink& operator=(const RawLink&) = delete;

    bool connected() const { return m_connected; }
    int fd() const { return m_fd; }
    bool send(const std::string& bytes);
    // Reads up to `max` bytes; "" on end of stream, error or when nothing came in `timeout_ms`.
    std::string receive(size_t max, int timeout_ms);
    // True when the server ends the connection within `timeout_ms` (whatever it still sent
    // before is read and dropped; a reset counts as an end).
    bool closed_by_server(int timeout_ms);
    // True when the server ends the connection within `timeout_ms` without a byte sent first (a
    // reset counts: unread bytes turn the server's close into one).
    bool ended_without_answer(int timeout_ms);
    // Still open: nothing arrived and no end was seen within `timeout_ms`.
    bool still_open(int timeout_ms);
    // Ends the connection with a reset instead of an orderly close.
    void reset();

private:
    int m_fd = -1;
    bool m_connected = false;
};

}  // namespace tarn::test
