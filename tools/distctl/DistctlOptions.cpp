/*
 * Turns the words after the program name into an Options value and a ParseOutcome, with CLI11
 * handling the grammar and this file doing the checks and conversions. Each option that needs
 * converting is first captured as text in Words and checked by a Validator. It is converted only
 * after CLI11 has accepted the whole line, so an empty word means the option was not given. Before
 * CLI11 runs, a pre-scan sets command and json from the raw words and reports an unknown command
 * word with suggestions from similar_commands. After parsing come the chosen subcommand, the help
 * command, and the checks that span several options.
 */
#include "distctl/DistctlOptions.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tarn::distctl {

namespace {

// Decimal only: the library's own conversion also takes octal and hexadecimal forms and wraps
// a leading minus, none of which an operator means by a size.
bool parse_u64(const std::string& text, uint64_t max, uint64_t& out) {
    // The first character must be a digit, which turns away an empty word, leading blanks and any
    // sign before strtoull sees them.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    char* end = nullptr;
    // errno is reset so that only this call's ERANGE, for a value above 2^64-1, is seen below.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // The whole word must be used and the value must not exceed max: "12k" stops at 'k' and "0x10"
    // stops after the 0, so both are refused.
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    out = v;
    return true;
}

// Exactly 40 characters, each a digit or a letter a to f in either case; the text is stored as
// typed.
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

// CLI11 takes an empty string from the check as success and any other string as the error to
// report; the empty description adds nothing to the help.
const CLI::Validator kHexId(
    [](std::string& text) {
        return is_hex_id(text) ? std::string() : "40 hex digits expected, not '" + text + "'";
    },
    "");

// One validator per bound, captured by value; status uses 2 for priority, 0xFFFFFFFF for min-speed
// and 255 for type, so the narrowing casts in parse_arguments lose no bits.
CLI::Validator decimal(uint64_t max) {
    return CLI::Validator(
        [max](std::string& text) {
            uint64_t value = 0;
            return parse_u64(text, max, value) ? std::string()
                                               : "a whole number from 0 to " + std::to_string(max) +
                                                     " expected, not '" + text + "'";
        },
        "");
}

// Checks the form only; parse_time computes the value again once the whole line has been accepted.
const CLI::Validator kTime(
    [](std::string& text) {
        uint32_t seconds = 0;
        return parse_time(text, seconds)
                   ? std::string()
                   : "seconds since 1970 or YYYY-MM-DD[ HH:MM[:SS]] expected, not '" + text + "'";
    },
    "");

// Seconds above 0 (fractions allowed), at most a day.
const CLI::Validator kSeconds(
    [](std::string& text) {
        // strtod must consume the whole word; !(s > 0) also turns away NaN, and the upper bound
        // turns away infinity.
        char* end = nullptr;
        const double s = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0' || !(s > 0) || s > 86400)
            return "seconds above 0 (at most 86400) expected, not '" + text + "'";
        return std::string();
    },
    "");

// Rounds up, so 0.0001 seconds becomes 1 ms rather than 0, and 86400 seconds becomes 86,400,000,
// which fits in int; only called on words kSeconds accepted.
int milliseconds(const std::string& seconds) {
    return static_cast<int>(std::ceil(std::strtod(seconds.c_str(), nullptr) * 1000));
}

// Only used on words a validator already accepted, so the failure case, which would give 0, does
// not arise.
uint64_t number(const std::string& text) {
    uint64_t value = 0;
    parse_u64(text, UINT64_MAX, value);
    return value;
}

// The words of the command line as given, kept as text until parsing is done: CLI11 checks
// them, and the conversion is this file's.
struct Words {
    // An empty string means the option was not given; the port handling for scan relies on this.
    std::string port, monitor_port, timeout, size, start, stop, priority, min_speed, type, max_wait,
        help_topic;
    bool seed = false, candidates = false, all = false;
};

// One row of the command table: the word typed, the Command it selects and its help line.
struct Sub {
    const char* word;
    Command command;
    const char* description;
};

// Order matters: it is the order in the help, the order in which tied suggestions appear, and help
// comes first because sub() falls back to the first entry.
const Sub kSubs[] = {
    {"help", Command::help, "print this help, or with COMMAND that command's help"},
    {"list", Command::list, "the files the server holds (default: seed files and candidates)"},
    {"query", Command::query, "one file"},
    {"status", Command::status,
     "change a file's publishing settings; those not given keep their current values"},
    {"publish", Command::publish,
     "hand a complete file on the server's machine to the server to collect and serve; "
     "prints its new path, CID, GCID, size and address"},
    {"delete", Command::remove,
     "remove a file the server has taken out of service from its catalogue, and say what "
     "became of it"},
    {"unpublish", Command::unpublish,
     "withdraw a seed file or a candidate, and say which; the server drops it at its next pass"},
    {"scan", Command::scan,
     "re-scan the seed directories (or DIRs instead) and follow the scan until it ends"},
    {"scan-rate", Command::scan_rate, "how far the current scan has got"},
};

// CID and SIZE are positional and required; the CID goes straight into options as checked text,
// while the size stays a word until parse_arguments converts it.
void add_file_arguments(CLI::App& sub, Options& options, Words& words) {
    sub.add_option("CID", options.cid, "the file's CID, 40 hex digits")
        ->required()
        ->type_name("ID")
        ->check(kHexId);
    sub.add_option("SIZE", words.size, "the file's size in bytes")
        ->required()
        ->type_name("N")
        ->check(decimal(UINT64_MAX));
}

const CLI::Validator kPort(
    [](std::string& text) {
        uint64_t port = 0;
        // Port 0 passes parse_u64 but is refused here, so every port given lies in 1 to 65535.
        return parse_u64(text, 65535, port) && port > 0
                   ? std::string()
                   : "a port from 1 to 65535 expected, not '" + text + "'";
    },
    "");

// Global options followed by a value, in every spelling; the first other word not starting
// with '-' is the command word.
bool takes_value(const std::string& word) {
    // Only the separate-word spellings are listed; the caller steps over the word after any of
    // them so that a host or port value is not taken for the command word.
    static const char* const kWithValue[] = {"-H",     "--host",         "-p",
                                             "--port", "--monitor-port", "--timeout"};
    return std::any_of(std::begin(kWithValue), std::end(kWithValue),
                       [&](const char* w) { return word == w; });
}

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbours ("lsit") each count one.
size_t edit_distance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b; row and
    // column 0 count pure deletions or insertions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of neighbours costs one: for "lsit" and "list", at i = j = 3 the pairs match
            // crosswise and d[1][1] + 1 gives 1, where substitutions alone would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The usage error for a word that is no command.
std::string unknown_command(const std::string& word) {
    const std::vector<std::string> close = similar_commands(word);
    std::string text = "'" + word + "' is not a distctl command";
    if (close.empty())
        return text + "; 'distctl help' lists the commands";
    text += "; did you mean '" + close[0] + "'";
    // Earlier names are joined with commas and the last with " or ": for "sc" the text ends did
    // you mean 'scan' or 'scan-rate'?
    for (size_t i = 1; i < close.size(); ++i)
        text += (i + 1 == close.size() ? " or '" : ", '") + close[i] + "'";
    return text + "?";
}

}  // namespace

std::vector<std::string> similar_commands(const std::string& word) {
    std::vector<std::pair<size_t, std::string>> scored;
    for (const Sub& s : kSubs) {
        const std::string name = s.word;
        // Each command word is scored 0 when the word begins it, otherwise by edit distance if
        // within the limit; words further off are left out.
        const size_t distance = edit_distance(word, name);
        // A word that begins a command is a command cut short; two edits make a typo, but a
        // short word is only that close to a short command by chance.
        if (word.size() >= 2 && name.compare(0, word.size(), word) == 0)
            scored.emplace_back(0, name);
        else if (distance <= (word.size() > 4 ? 2u : 1u))
            scored.emplace_back(distance, name);
    }
    // The stable sort keeps table order among equal scores. Examples: "stauts" (six letters, limit
    // 2) gives status at 1 by the swap, "lst" (limit 1) gives list at 1 by one insertion, and "li"
    // begins list and scores 0.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (const auto& [distance, name] : scored)
        out.push_back(name);
    return out;
}

bool parse_time(const std::string& text, uint32_t& seconds) {
    uint64_t plain = 0;
    // A plain decimal up to 0xFFFFFFFF, "0" included, is taken as seconds directly; anything else
    // must be a local date.
    if (parse_u64(text, 0xFFFFFFFFu, plain)) {
        seconds = static_cast<uint32_t>(plain);
        return true;
    }
    struct tm t = {};
    int consumed = 0;
    char separator = ' ';
    // %n does not count in the return value: 3 fields is a bare date, 6 adds HH:MM after the
    // separator, 7 adds :SS; consumed holds the offset after the last part matched.
    const int fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%n%c%2d:%2d%n:%2d%n", &t.tm_year,
                                   &t.tm_mon, &t.tm_mday, &consumed, &separator, &t.tm_hour,
                                   &t.tm_min, &consumed, &t.tm_sec, &consumed);
    const bool date_only = fields == 3;
    const bool with_time = (fields == 6 || fields == 7) && (separator == ' ' || separator == 'T');
    // A separator without a full time gives 4 or 5 fields and is neither form; trailing text such
    // as "2024-05-01 12:00x" leaves consumed short of the length.
    if ((!date_only && !with_time) || static_cast<size_t>(consumed) != text.size())
        return false;
    // struct tm counts years from 1900 and months from 0; tm_isdst = -1 lets mktime decide whether
    // summer time applies.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    // Copied after that adjustment so that the comparison below uses the same counting.
    const struct tm asked = t;
    const time_t when = std::mktime(&t);
    // mktime normalises 2024-02-31 into March; such a date was not a real one.
    if (when < 0 || t.tm_mday != asked.tm_mday || t.tm_mon != asked.tm_mon ||
        static_cast<uint64_t>(when) > 0xFFFFFFFFu) {
        // Also refused: mktime's -1 for a time it cannot give, anything before 1970, and anything
        // past the largest 32-bit count of seconds.
        return false;
    }
    seconds = static_cast<uint32_t>(when);
    return true;
}

ParseOutcome parse_arguments(const std::vector<std::string>& args, Options& options) {
    Words words;
    CLI::App app(
        "distctl: the operator's client of distnode's admin port and, on the server's "
        "machine, of its loopback monitor port.",
        "distctl");
    // Global options are taken after the command word too.
    app.fallthrough();
    // Exactly one command word is required, so a line of global options alone is a CLI11 usage
    // error.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("distctl ") + TARN_VERSION_TEXT,
                         "print the version and exit");
    app.add_option("-H,--host", options.host, "server name or address")
        ->type_name("HOST")
        ->capture_default_str();
    // Kept as a word so that the scan handling below can tell a given --port from the default.
    app.add_option("-p,--port", words.port,
                   "admin port (default 3078); scan and scan-rate still take it as the monitor "
                   "port when --monitor-port is not given, as earlier versions did")
        ->type_name("PORT")
        ->check(kPort);
    app.add_option("--monitor-port", words.monitor_port,
                   "loopback monitor port of scan and scan-rate (default 7352)")
        ->type_name("PORT")
        ->check(kPort);
    app.add_option("--timeout", words.timeout,
                   "seconds for connecting, and again for each request and its answer (default 10)")
        ->type_name("SECONDS")
        ->check(kSeconds);
    app.add_flag("-j,--json", options.json, "one JSON object on standard output, errors too");
    app.add_flag("--verbose", options.verbose, "the protocol's own log lines on the console");

    // Pairs each CLI11 subcommand with its Command; sub() looks one up and falls back to the first
    // pair, the help command.
    std::vector<std::pair<CLI::App*, Command>> subs;
    for (const Sub& s : kSubs)
        subs.emplace_back(app.add_subcommand(s.word, s.description), s.command);
    auto sub = [&](Command command) {
        for (auto& [app_of, c] : subs) {
            if (c == command)
                return app_of;
        }
        return subs.front().first;
    };

    sub(Command::help)
        ->add_option("COMMAND", words.help_topic, "the command to explain")
        ->type_name("COMMAND");

    CLI::App* list = sub(Command::list);
    CLI::Option* seed = list->add_flag("--seed", words.seed, "only the seed files");
    CLI::Option* candidates =
        list->add_flag("--candidates", words.candidates, "only the candidate files");
    CLI::Option* all = list->add_flag("--all", words.all, "both lists (the default)");
    // The three list flags exclude one another pairwise; giving none means both lists, as --all
    // does.
    seed->excludes(candidates)->excludes(all);
    candidates->excludes(all);

    CLI::App* query = sub(Command::query);
    add_file_arguments(*query, options, words);
    query
        ->add_option("--path", options.path,
                     "a file on the server to check against its .md5 side file when the server "
                     "knows no such file")
        ->type_name("PATH");

    CLI::App* status = sub(Command::status);
    status->footer(
        "The server always writes all five settings. Those left out keep their current values:\n"
        "the type is read from the address the server lists the file under, the other four\n"
        "from FILE.conf beside the file named by --path on this machine. When one of them is\n"
        "neither given nor found there, nothing is changed (exit 65).");
    add_file_arguments(*status, options, words);
    status->add_option("--start", words.start, "start of the service time; 0: none")
        ->type_name("TIME")
        ->check(kTime);
    status->add_option("--stop", words.stop, "end of the service time; 0: none")
        ->type_name("TIME")
        ->check(kTime);
    status->add_option("--priority", words.priority, "0 to 2")->type_name("N")->check(decimal(2));
    status->add_option("--min-speed", words.min_speed, "minimum delivery speed")
        ->type_name("N")
        ->check(decimal(0xFFFFFFFFu));
    status->add_option("--type", words.type, "the file's type, 0 to 255 (srcid in its address)")
        ->type_name("N")
        ->check(decimal(255));
    status
        ->add_option("--path", options.path,
                     "the file, on this machine: the settings not given are read from its "
                     ".conf settings file")
        ->type_name("FILE");

    CLI::App* publish = sub(Command::publish);
    publish->add_option("PATH", options.path, "the complete file, a path on the server's machine")
        ->type_name("PATH")
        ->required();
    publish
        ->add_option("--cid", options.cid, "the file's CID (computed from the file if not given)")
        ->type_name("ID")
        ->check(kHexId);
    publish->add_option("--gcid", options.gcid, "the file's GCID")->type_name("ID")->check(kHexId);
    publish->add_option("--size", words.size, "the file's size")
        ->type_name("N")
        ->check(decimal(UINT64_MAX));

    CLI::App* remove = sub(Command::remove);
    add_file_arguments(*remove, options, words);
    remove->add_option("--gcid", options.gcid, "the file's GCID (default: read from its address)")
        ->type_name("ID")
        ->check(kHexId);

    CLI::App* unpublish = sub(Command::unpublish);
    add_file_arguments(*unpublish, options, words);
    unpublish
        ->add_option("--gcid", options.gcid, "the file's GCID (default: read from its address)")
        ->type_name("ID")
        ->check(kHexId);
    unpublish->add_option("--path", options.path, "the text written into the file's index")
        ->type_name("TEXT");

    CLI::App* scan = sub(Command::scan);
    scan->add_option("DIR", options.dirs, "directories to scan instead of the configured ones")
        ->type_name("DIR");
    scan->add_option("--max-wait", words.max_wait, "follow the scan at most this many seconds")
        ->type_name("SECONDS")
        ->check(kSeconds);

    app.footer(
        "CID and GCID are 40 hex digits; SIZE is in bytes. TIME is seconds since 1970 or\n"
        "YYYY-MM-DD[ HH:MM[:SS]] (local time); 0 means none. 'distctl COMMAND --help' shows the\n"
        "options of one command.");

    // A usage error is reported as JSON when --json is anywhere on the line, and names the
    // command word it met first.
    for (const std::string& a : args) {
        // -j counts as well as --json; the command taken is the first word equal to a command
        // word, wherever it stands.
        options.json = options.json || a == "--json" || a == "-j";
        for (const Sub& s : kSubs) {
            if (options.command == Command::none && a == s.word)
                options.command = s.command;
        }
    }
    // The first bare word outside global option values should be the command; when no command word
    // appears anywhere, that word is reported with suggestions, so "distctl lsit" answers did you
    // mean 'list'? instead of CLI11's own message.
    for (size_t i = 0; i < args.size(); ++i) {
        if (takes_value(args[i])) {
            // Skips the option's value: in "-H myhost lsit" the word reported is "lsit", not
            // "myhost".
            ++i;
            continue;
        }
        if (args[i].empty() || args[i][0] == '-')
            continue;
        if (options.command == Command::none)
            return {ParseOutcome::Kind::usage_error, unknown_command(args[i])};
        break;
    }

    // The vector overload of CLI::App::parse takes its words last first, popping them from the
    // back, hence the reversed copy.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // app.help() hands over to the subcommand parsed so far, so "distctl status --help" shows
        // the status options.
        return {ParseOutcome::Kind::help, app.help()};
    } catch (const CLI::CallForAllHelp&) {
        return {ParseOutcome::Kind::help, app.help("", CLI::AppFormatMode::All)};
    } catch (const CLI::CallForVersion& e) {
        return {ParseOutcome::Kind::help, std::string(e.what()) + "\n"};
    } catch (const CLI::ParseError& e) {
        // options.command and options.json keep what the pre-scan set, so this error can still be
        // written as JSON under the command word.
        return {ParseOutcome::Kind::usage_error, e.what()};
    }

    // The subcommand CLI11 parsed replaces the pre-scan's guess, which could have been a command
    // word given as an option's value.
    for (auto& [app_of, command] : subs) {
        if (app_of->parsed())
            options.command = command;
    }
    // The main help, not the help command's own; or the help of the command asked about.
    if (options.command == Command::help) {
        // app.help() would hand over to the parsed help subcommand, so the formatter is asked for
        // the main page directly.
        if (words.help_topic.empty())
            return {
                ParseOutcome::Kind::help,
                app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal)};
        for (auto& [app_of, command] : subs) {
            // The topic must be a command word spelled in full; "distctl help lsit" gets the same
            // suggestions as an unknown command.
            if (app_of->get_name() == words.help_topic)
                return {ParseOutcome::Kind::help, app_of->help(app.get_name())};
        }
        return {ParseOutcome::Kind::usage_error, unknown_command(words.help_topic)};
    }
    // number() cannot fail on a checked word, and the cast keeps every bit because kPort capped
    // the value at 65535.
    if (!words.port.empty())
        options.port = static_cast<uint16_t>(number(words.port));
    if (!words.timeout.empty())
        options.timeout_ms = milliseconds(words.timeout);
    if (!words.max_wait.empty())
        options.max_wait_ms = milliseconds(words.max_wait);
    if (!words.size.empty()) {
        options.size = number(words.size);
        // size_given tells a given size of 0 from none, since 0 is also the default.
        options.size_given = true;
    }
    // --seed gives 1, --candidates 2, and --all or no flag 3.
    options.list_by_what = words.seed ? 1 : words.candidates ? 2 : 3;
    uint32_t seconds = 0;
    // parse_time succeeds here because kTime accepted the same word; "--start 0" still sets
    // start_time, to 0, meaning no start time.
    if (!words.start.empty() && parse_time(words.start, seconds))
        options.start_time = seconds;
    if (!words.stop.empty() && parse_time(words.stop, seconds))
        options.stop_time = seconds;
    if (!words.priority.empty())
        options.priority = static_cast<uint8_t>(number(words.priority));
    if (!words.min_speed.empty())
        options.min_speed = static_cast<uint32_t>(number(words.min_speed));
    if (!words.type.empty())
        options.type = static_cast<uint8_t>(number(words.type));

    // The test is whether each optional holds a value, not its value: "--priority 0" or "--stop 0"
    // counts as a change.
    if (options.command == Command::status && !options.start_time && !options.stop_time &&
        !options.priority && !options.min_speed && !options.type) {
        return {ParseOutcome::Kind::usage_error,
                "status: nothing to change; give at least one of --start, --stop, --priority, "
                "--min-speed, --type"};
    }
    if (options.command == Command::scan || options.command == Command::scan_rate) {
        // Only these two spellings pass; any other name or address of this machine, "::1" among
        // them, is refused.
        if (options.host != "127.0.0.1" && options.host != "localhost") {
            return {ParseOutcome::Kind::usage_error,
                    "the monitor port listens on 127.0.0.1 only; run distctl on the server"};
        }
        // For example, "distctl scan" connects to 7352 and "distctl -p 9000 scan" to 9000, set
        // from --port above; --monitor-port wins over both.
        if (!words.monitor_port.empty())
            options.port = static_cast<uint16_t>(number(words.monitor_port));
        else if (words.port.empty())
            options.port = kMonitorPort;
    }
    // A default ParseOutcome is Kind::run with no text.
    return {};
}

}  // namespace tarn::distctl
