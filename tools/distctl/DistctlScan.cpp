#include "distctl/DistctlScan.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "distctl/Distctl.h"
#include "distctl/DistctlOutput.h"
#include "monitorcommand/MonitorClient.h"
#include "monitorcommand/ScanProgressFormatter.h"

namespace tarn::distctl {

namespace {

// After the pass that was under way when the request came ends, the updater starts the pass
// that takes the request at once; this is how long its start is waited for.
constexpr int64_t kNextPassGraceMs = 2000;
// What the progress line needs besides the file path.
constexpr int kLineWithoutFile = 85;

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* state_text(int32_t stat) {
    switch (stat) {
        case 0:
            return "idle";
        case 1:
            return "scan requested or reading the directories";
        case 2:
            return "computing content identifiers";
        case 3:
            return "stored identifiers read or directory loaded";
        default:
            return "unknown state";
    }
}

class MonitorRun {
public:
    MonitorRun(const Options& options, std::ostream& out, std::ostream& err, const char* command)
        : m_options(options),
          m_out(out),
          m_err(err),
          m_command(command),
          m_client(options.timeout_ms) {}

    int error(const std::string& kind, const std::string& message, int code) {
        print_error(m_out, m_err, m_options.json, m_command, kind, message);
        return code;
    }

    // The exit status for the client's last failure, reported.
    int client_failure() {
        const std::string where = "monitor port 127.0.0.1:" + std::to_string(m_options.port);
        switch (m_client.failure()) {
            case MonitorClient::Failure::refused:
                return error("refused",
                             m_client.error() + " (is distnode running on this machine?)",
                             kExitUnavailable);
            case MonitorClient::Failure::timed_out:
                return error("timed-out", m_client.error() + " (" + where + ")", kExitTimedOut);
            case MonitorClient::Failure::invalid_answer:
                return error("invalid-answer",
                             "invalid answer from " + where + ": " + m_client.error(),
                             kExitInvalidAnswer);
            case MonitorClient::Failure::other:
                return error("usage", m_client.error(), kExitUsage);
            default:
                return error("closed", where + ": " + m_client.error(), kExitClosed);
        }
    }

    bool connect() { return m_client.connect(m_options.port); }
    bool read(ScanStatRecord& record) { return m_client.get_scan_rate(record); }
    MonitorClient& client() { return m_client; }

private:
    const Options& m_options;
    std::ostream& m_out;
    std::ostream& m_err;
    const char* m_command;
    MonitorClient m_client;
};

// The directories as the server is to find them: absolute, links resolved. False (with the
// reason) for one that is not a directory here.
bool resolve_dirs(const std::vector<std::string>& dirs, std::vector<std::string>& resolved,
                  std::string& reason) {
    for (const std::string& dir : dirs) {
        char path[PATH_MAX];
        struct stat st {};
        if (::realpath(dir.c_str(), path) == nullptr || ::stat(path, &st) != 0 ||
            !S_ISDIR(st.st_mode)) {
            reason = "no such directory: " + dir;
            return false;
        }
        resolved.emplace_back(path);
    }
    return true;
}

// Follows the scan on one connection and draws its progress.
class ScanFollower {
public:
    ScanFollower(const Options& options, std::ostream& out, int terminal_columns)
        : m_options(options), m_out(out), m_columns(terminal_columns) {}

    // Reads the record until the updater is idle. 1 when it is, 0 when the time allowed ran
    // out, -1 when the connection failed.
    int follow_to_idle(MonitorRun& run, int64_t started_ms) {
        for (;;) {
            ScanStatRecord record;
            if (!run.read(record))
                return -1;
            if (record.stat == 0)
                return 1;
            show(record);
            if (m_options.max_wait_ms > 0 && steady_ms() - started_ms > m_options.max_wait_ms)
                return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
    }

    // Waits a little for the pass that follows the one just ended; true when it started.
    // False also when it came and went between two reads: its work is done then too.
    int next_pass_started(MonitorRun& run) {
        const int64_t until = steady_ms() + kNextPassGraceMs;
        while (steady_ms() < until) {
            ScanStatRecord record;
            if (!run.read(record))
                return -1;
            if (record.stat != 0)
                return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        return 0;
    }

    void finish(int64_t elapsed_ms) {
        if (m_options.json)
            return;
        const std::string line = ScanProgressFormatter::finished_line(m_files, elapsed_ms);
        if (m_columns > 0)
            m_out << "\r" << line << "\033[K\n";
        else
            m_out << line << "\n";
        m_out.flush();
    }
    // Leaves the redrawn line before an error is printed.
    void end_line() {
        if (m_columns > 0 && m_drawn)
            m_out << "\n";
        m_out.flush();
    }

    int32_t files() const { return m_files; }

    static constexpr int kPollMs = 200;

private:
    void show(const ScanStatRecord& record) {
        if (record.scan_num >= 0)
            m_files = record.scan_num;
        if (m_options.json)
            return;
        const int64_t now = steady_ms();
        if (m_columns > 0) {
            const size_t width = static_cast<size_t>(std::max(16, m_columns - kLineWithoutFile));
            m_out << "\r" << m_formatter.progress_line(record, now, width) << "\033[K";
            m_out.flush();
            m_drawn = true;
            return;
        }
        // Into a file or a pipe: one line per file, not one per read.
        const int32_t done = ScanProgressFormatter::files_done(record);
        const std::string line = m_formatter.progress_line(record, now);
        if (record.stat == m_last.stat && record.scan_num == m_last.scan_num &&
            done == m_last_done && record.scan_file == m_last.scan_file)
            return;
        m_last = record;
        m_last_done = done;
        m_out << line << "\n";
        m_out.flush();
    }

    const Options& m_options;
    std::ostream& m_out;
    int m_columns;
    ScanProgressFormatter m_formatter;
    int32_t m_files = -1;  // the file count of the pass, once told
    bool m_drawn = false;
    ScanStatRecord m_last;
    int32_t m_last_done = -1;
};

}  // namespace

int run_scan_rate(const Options& options, std::ostream& out, std::ostream& err) {
    MonitorRun run(options, out, err, "scan-rate");
    ScanStatRecord r;
    if (!run.connect() || !run.read(r))
        return run.client_failure();
    if (options.json) {
        out << json_line({{"command", "scan-rate"},
                          {"stat", r.stat},
                          {"scan_num", r.scan_num},
                          {"scan_index", r.scan_index},
                          {"scan_file", r.scan_file},
                          {"scan_block_num", r.scan_block_num},
                          {"scan_block_index", r.scan_block_index}});
        return kExitOk;
    }
    out << "state:  " << r.stat << " (" << state_text(r.stat) << ")\n";
    if (r.scan_num >= 0) {
        const int percent = static_cast<int>(ScanProgressFormatter::progress(r) * 100);
        out << "files:  " << ScanProgressFormatter::files_done(r) << " of " << r.scan_num
            << " done (" << percent << "%)\n";
    }
    if (r.scan_index >= 0 && !r.scan_file.empty())
        out << "file:   " << r.scan_file << "\n";
    if (r.scan_block_num >= 0 && r.scan_block_index >= 0)
        out << "blocks: " << r.scan_block_index << " of " << r.scan_block_num << "\n";
    return kExitOk;
}

int run_scan(const Options& options, std::ostream& out, std::ostream& err, int terminal_columns) {
    MonitorRun run(options, out, err, "scan");
    std::vector<std::string> dirs;
    std::string reason;
    if (!resolve_dirs(options.dirs, dirs, reason))
        return run.error("input", reason, kExitNoInput);
    std::string list;
    if (!MonitorClient::make_dir_list(dirs, list, reason))
        return run.error("usage", reason, kExitUsage);

    const int64_t started = steady_ms();
    ScanStatRecord before;
    uint16_t result = 0;
    if (!run.connect() || !run.read(before) || !run.client().scan_dir(dirs, result))
        return run.client_failure();
    if (result != 0) {
        return run.error("failed",
                         "the server took no scan request (result " + std::to_string(result) +
                             "): its file list updater does not run",
                         result < kExitOtherResult ? int(result) : int(kExitOtherResult));
    }
    if (!options.json) {
        out << "scan requested: " << (list.empty() ? "the directories the server scans" : list)
            << "\n";
        if (before.stat != 0)
            out << "a scan was under way; following it and the pass that takes the request\n";
        out.flush();
    }

    ScanFollower follower(options, out, terminal_columns);
    int r = follower.follow_to_idle(run, started);
    if (r == 1 && before.stat != 0) {
        r = follower.next_pass_started(run);
        if (r == 1)
            r = follower.follow_to_idle(run, started);
        else if (r == 0)
            r = 1;
    }
    if (r < 0) {
        follower.end_line();
        return run.client_failure();
    }
    if (r == 0) {
        follower.end_line();
        std::ostringstream limit;
        limit << options.max_wait_ms / 1000.0;
        return run.error("timed-out", "the scan did not end within " + limit.str() + " s",
                         kExitTimedOut);
    }
    const int64_t elapsed = steady_ms() - started;
    follower.finish(elapsed);
    if (options.json) {
        out << json_line({{"command", "scan"},
                          {"result", 0},
                          {"dirs", dirs},
                          {"files", follower.files() >= 0 ? Json(follower.files()) : Json(nullptr)},
                          {"seconds", elapsed / 1000.0}});
    }
    return kExitOk;
}

}  // namespace tarn::distctl
