#pragma once
// The command line of distctl, parsed into what one run does.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarn::distctl {

enum class Command { none, help, list, query, status, publish, remove, unpublish, scan, scan_rate };

// scan and scan-rate talk to the loopback monitor port instead of the admin port.
constexpr uint16_t kMonitorPort = 7352;
constexpr uint16_t kAdminPort = 3078;

struct Options {
    Command command = Command::none;
    std::string host = "127.0.0.1";
    // The port connected to: the admin port, or for scan and scan-rate the monitor port
    // (--monitor-port, else --port as earlier versions took it, else kMonitorPort).
    uint16_t port = kAdminPort;
    int timeout_ms = 10000;
    bool json = false;
    bool verbose = false;

    // list: 1 seed list, 2 candidates, 3 both.
    uint8_t list_by_what = 3;

    // The file a command is about. Identifiers are 40 hex digits.
    std::string cid;
    std::string gcid;
    uint64_t size = 0;
    bool size_given = false;
    // query: a path on the server to check against its ".md5" side file; publish: the file;
    // unpublish: the text written into the file's index; status: the file on this machine whose
    // settings file holds the values not given.
    std::string path;

    // status: the publishing settings given; those left out keep their current values. Times
    // are seconds since 1970, 0 for none.
    std::optional<uint32_t> start_time;
    std::optional<uint32_t> stop_time;
    std::optional<uint8_t> priority;
    std::optional<uint32_t> min_speed;
    std::optional<uint8_t> type;

    // scan: the directories to scan instead of the configured ones (none: the configured ones),
    // and how long to follow the scan at most (0: until it ends).
    std::vector<std::string> dirs;
    int max_wait_ms = 0;
};

struct ParseOutcome {
    // help covers --version too: text printed on standard output, exit 0.
    enum class Kind { run, help, usage_error };
    Kind kind = Kind::run;
    // help: the text to print; usage_error: the reason, one line.
    std::string text;
};

// Fills `options` from the arguments after the program name. A usage error still leaves
// `options.command` and `options.json` set as far as the words on the line give them, so that
// the error can be reported in the form asked for.
ParseOutcome parse_arguments(const std::vector<std::string>& args, Options& options);

// Seconds since 1970 from "0", a plain number, "YYYY-MM-DD" or "YYYY-MM-DD HH:MM[:SS]" (also
// with 'T' between date and time), local time.
bool parse_time(const std::string& text, uint32_t& seconds);

// The command words closest to a mistyped `word` (at most two edits away, or that it begins),
// best first; empty when none is close.
std::vector<std::string> similar_commands(const std::string& word);

}  // namespace tarn::distctl
