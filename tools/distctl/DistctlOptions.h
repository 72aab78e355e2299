#pragma once
// The command line of distctl, parsed into what one run does.
#include <cstdint>
#include <string>
#include <vector>

namespace tarn::distctl {

enum class Command { none, help, list, query, status, publish, remove, unpublish, scan, scan_rate };

// scan and scan-rate talk to the loopback monitor port instead of the admin port.
constexpr uint16_t kMonitorPort = 7352;

struct Options {
    Command command = Command::none;
    std::string host = "127.0.0.1";
    uint16_t port = 3078;  // kMonitorPort for scan and scan-rate unless --port is given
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
    // unpublish: the text written into the file's index.
    std::string path;

    // status: the publishing settings. Times are seconds since 1970, 0 for none.
    uint32_t start_time = 0;
    uint32_t stop_time = 0;
    uint8_t priority = 0;
    uint32_t min_speed = 0;
    uint8_t type = 0;

    // scan: the directories to scan instead of the configured ones (none: the configured ones),
    // and how long to follow the scan at most (0: until it ends).
    std::vector<std::string> dirs;
    int max_wait_ms = 0;
};

// Fills `options` from the arguments after the program name. False with `error` set for
// anything that is not a complete, well-formed command line.
bool parse_arguments(const std::vector<std::string>& args, Options& options, std::string& error);

// Seconds since 1970 from "0", a plain number, "YYYY-MM-DD" or "YYYY-MM-DD HH:MM[:SS]" (also
// with 'T' between date and time), local time.
bool parse_time(const std::string& text, uint32_t& seconds);

const char* usage_text();

}  // namespace tarn::distctl
