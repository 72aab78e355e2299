#include "distctl/DistctlOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tarn::distctl {

namespace {

bool parse_u64(const std::string& text, uint64_t max, uint64_t& out) {
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    out = v;
    return true;
}

bool is_hex_id(const std::string& text) {
    if (text.size() != 40)
        return false;
    for (char c : text) {
        const bool digit =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit)
            return false;
    }
    return true;
}

bool command_of(const std::string& word, Command& command) {
    static const struct {
        const char* word;
        Command command;
    } table[] = {{"help", Command::help},           {"list", Command::list},
                 {"query", Command::query},         {"status", Command::status},
                 {"publish", Command::publish},     {"delete", Command::remove},
                 {"unpublish", Command::unpublish}, {"scan", Command::scan},
                 {"scan-rate", Command::scan_rate}};
    for (const auto& entry : table) {
        if (word == entry.word) {
            command = entry.command;
            return true;
        }
    }
    return false;
}

// Options each command takes, besides the global ones.
bool allowed(Command command, const std::string& option) {
    switch (command) {
        case Command::list:
            return option == "--seed" || option == "--candidates" || option == "--all";
        case Command::query:
            return option == "--path";
        case Command::status:
            return option == "--start" || option == "--stop" || option == "--priority" ||
                   option == "--min-speed" || option == "--type";
        case Command::publish:
            return option == "--cid" || option == "--gcid" || option == "--size";
        case Command::remove:
            return option == "--gcid";
        case Command::unpublish:
            return option == "--gcid" || option == "--path";
        case Command::scan:
            return option == "--max-wait";
        default:
            return false;
    }
}

}  // namespace

bool parse_time(const std::string& text, uint32_t& seconds) {
    uint64_t plain = 0;
    if (parse_u64(text, 0xFFFFFFFFu, plain)) {
        seconds = static_cast<uint32_t>(plain);
        return true;
    }
    struct tm t = {};
    int consumed = 0;
    char separator = ' ';
    const int fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%n%c%2d:%2d%n:%2d%n", &t.tm_year,
                                   &t.tm_mon, &t.tm_mday, &consumed, &separator, &t.tm_hour,
                                   &t.tm_min, &consumed, &t.tm_sec, &consumed);
    const bool date_only = fields == 3;
    const bool with_time = (fields == 6 || fields == 7) && (separator == ' ' || separator == 'T');
    if ((!date_only && !with_time) || static_cast<size_t>(consumed) != text.size())
        return false;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    const struct tm asked = t;
    const time_t when = std::mktime(&t);
    // mktime normalises 2024-02-31 into March; such a date was not a real one.
    if (when < 0 || t.tm_mday != asked.tm_mday || t.tm_mon != asked.tm_mon ||
        static_cast<uint64_t>(when) > 0xFFFFFFFFu) {
        return false;
    }
    seconds = static_cast<uint32_t>(when);
    return true;
}

bool parse_arguments(const std::vector<std::string>& args, Options& options, std::string& error) {
    std::vector<std::string> positional;
    bool port_given = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = "option " + a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // Seconds above 0 (fractions allowed), at most a day, as milliseconds.
        auto seconds = [&](const std::string& text, int& ms) {
            char* end = nullptr;
            const double s = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0' || !(s > 0) || s > 86400) {
                error = "bad value for " + a + ": " + text + " (seconds, above 0)";
                return false;
            }
            ms = static_cast<int>(std::ceil(s * 1000));
            return true;
        };
        auto number = [&](uint64_t max, uint64_t& out) {
            std::string text;
            if (!value(text))
                return false;
            if (!parse_u64(text, max, out)) {
                error = "bad value for " + a + ": " + text;
                return false;
            }
            return true;
        };
        uint64_t n = 0;
        std::string text;
        if (a.size() < 2 || a[0] != '-' || a[1] != '-') {
            if (options.command == Command::none && positional.empty()) {
                if (!command_of(a, options.command)) {
                    error = "unknown command '" + a + "'";
                    return false;
                }
            } else {
                positional.push_back(a);
            }
            continue;
        }
        if (a == "--help") {
            options.command = Command::help;
            return true;
        }
        if (a == "--json") {
            options.json = true;
        } else if (a == "--verbose") {
            options.verbose = true;
        } else if (a == "--host") {
            if (!value(options.host))
                return false;
        } else if (a == "--port") {
            if (!number(65535, n))
                return false;
            if (n == 0) {
                error = "bad value for --port: 0";
                return false;
            }
            options.port = static_cast<uint16_t>(n);
            port_given = true;
        } else if (a == "--timeout") {
            if (!value(text) || !seconds(text, options.timeout_ms))
                return false;
        } else if (!allowed(options.command, a)) {
            error = "unknown option " + a +
                    (options.command == Command::none ? "" : " for this command");
            return false;
        } else if (a == "--seed" || a == "--candidates" || a == "--all") {
            options.list_by_what = a == "--seed" ? 1 : a == "--candidates" ? 2 : 3;
        } else if (a == "--path") {
            if (!value(options.path))
                return false;
        } else if (a == "--cid" || a == "--gcid") {
            if (!value(text))
                return false;
            if (!is_hex_id(text)) {
                error = "bad value for " + a + ": 40 hex digits expected";
                return false;
            }
            (a == "--cid" ? options.cid : options.gcid) = text;
        } else if (a == "--size") {
            if (!number(UINT64_MAX, options.size))
                return false;
            options.size_given = true;
        } else if (a == "--start" || a == "--stop") {
            if (!value(text))
                return false;
            if (!parse_time(text, a == "--start" ? options.start_time : options.stop_time)) {
                error = "bad value for " + a + ": " + text +
                        " (seconds since 1970, or YYYY-MM-DD[ HH:MM[:SS]])";
                return false;
            }
        } else if (a == "--priority") {
            if (!number(2, n))
                return false;
            options.priority = static_cast<uint8_t>(n);
        } else if (a == "--min-speed") {
            if (!number(0xFFFFFFFFu, n))
                return false;
            options.min_speed = static_cast<uint32_t>(n);
        } else if (a == "--max-wait") {
            if (!value(text) || !seconds(text, options.max_wait_ms))
                return false;
        } else if (a == "--type") {
            if (!number(255, n))
                return false;
            options.type = static_cast<uint8_t>(n);
        }
    }

    switch (options.command) {
        case Command::none:
            error = "no command given";
            return false;
        case Command::scan:
            options.dirs = positional;
            break;
        case Command::scan_rate:
            if (!positional.empty()) {
                error = "unexpected argument '" + positional[0] + "'";
                return false;
            }
            break;
        case Command::help:
        case Command::list:
            if (!positional.empty()) {
                error = "unexpected argument '" + positional[0] + "'";
                return false;
            }
            return true;
        case Command::publish:
            if (positional.size() != 1) {
                error = "publish takes one PATH";
                return false;
            }
            options.path = positional[0];
            return true;
        default:
            break;
    }
    if (options.command == Command::scan || options.command == Command::scan_rate) {
        if (options.host != "127.0.0.1" && options.host != "localhost") {
            error = "the monitor port listens on 127.0.0.1 only; run distctl on the server";
            return false;
        }
        if (!port_given)
            options.port = kMonitorPort;
        return true;
    }
    // query, status, delete and unpublish name a file by CID and size.
    if (positional.size() != 2) {
        error = "expected CID SIZE";
        return false;
    }
    if (!is_hex_id(positional[0])) {
        error = "bad CID '" + positional[0] + "': 40 hex digits expected";
        return false;
    }
    if (!parse_u64(positional[1], UINT64_MAX, options.size)) {
        error = "bad SIZE '" + positional[1] + "'";
        return false;
    }
    options.cid = positional[0];
    options.size_given = true;
    return true;
}

const char* usage_text() {
    return "usage: distctl [--host HOST] [--port PORT] [--timeout SECONDS] [--json] [--verbose]\n"
           "               COMMAND [ARGS]\n"
           "commands:\n"
           "  list [--seed|--candidates|--all]   files the server holds (default --all)\n"
           "  query CID SIZE [--path PATH]       one file; PATH: a file on the server to check\n"
           "  status CID SIZE [--start TIME] [--stop TIME] [--priority 0-2]\n"
           "                  [--min-speed N] [--type N]\n"
           "                                     write the file's publishing settings\n"
           "  publish PATH [--cid ID --gcid ID --size N]\n"
           "                                     hand a complete file on the server's machine\n"
           "                                     to the server to collect and serve\n"
           "  delete CID SIZE [--gcid ID]        drop a file from the catalogue now\n"
           "  unpublish CID SIZE [--gcid ID] [--path TEXT]\n"
           "                                     withdraw a file; it is dropped at the next load\n"
           "  scan [DIR...] [--max-wait SECONDS]\n"
           "                                     re-scan the seed directories (or DIRs instead)\n"
           "                                     and follow the scan until it ends\n"
           "  scan-rate                          how far the current scan has got\n"
           "CID and GCID are 40 hex digits; SIZE is in bytes. TIME is seconds since 1970 or\n"
           "YYYY-MM-DD[ HH:MM[:SS]] (local time); 0 means none. Defaults: --host 127.0.0.1\n"
           "--port 3078 (7352, the loopback monitor port, for scan and scan-rate) --timeout 10.\n";
}

}  // namespace tarn::distctl
