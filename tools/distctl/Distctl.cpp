/*
 * Runs one distctl command: run_distctl parses the arguments, hands scan and scan-rate to their
 * own runners, and otherwise drives a Run object that holds the options, the output streams and
 * one AdminConnection. Work that needs no server, such as identifying a file to publish or reading
 * a status command's current settings from FILE.conf, is done before connect(); a single switch
 * then dispatches to the command's method. Each server exchange goes through exchange(), which
 * turns transport failures and unexpected answer types into an error report and an exit code kept
 * in m_exit, and command methods return that code when exchange yields null.
 */
#include "distctl/Distctl.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "admincommand/AdminCmdQueryListResp.h"
#include "admincommand/AdminCommandIo.h"
#include "admincommand/AdminResultCommand.h"
#include "common/ConfigReader.h"
#include "common/FileInfo.h"
#include "common/Text.h"
#include "common/UniqueFd.h"
#include "distctl/AdminConnection.h"
#include "distctl/DistctlOutput.h"
#include "distctl/DistctlScan.h"
#include "distctl/PortGuess.h"
#include "distserver/catalogue/SeedFileIdentifier.h"
#include "distserver/catalogue/SeedFileIndex.h"
#include "distserver/catalogue/SeedFileListLoader.h"

namespace tarn::distctl {

namespace {

// A catalogue of many thousand files answers a list with far more than the plain client
// buffer; the size of a list answer is bounded here instead.
constexpr uint32_t kMaxListAnswerBody = 64u << 20;

// Gives the word used in messages and JSON output; remove prints as "delete", and any command not
// listed, e.g. one left unset by a failed parse, as "distctl".
const char* command_word(Command command) {
    switch (command) {
        case Command::list:
            return "list";
        case Command::query:
            return "query";
        case Command::status:
            return "status";
        case Command::publish:
            return "publish";
        case Command::remove:
            return "delete";
        case Command::unpublish:
            return "unpublish";
        case Command::scan:
            return "scan";
        case Command::scan_rate:
            return "scan-rate";
        default:
            return "distctl";
    }
}

// The server's answer to unpublish for a GCID and size it lists neither as a seed file nor as a
// candidate.
constexpr int32_t kUnpublishUnknownFile = 1;

// Server results from 0 up to kExitOtherResult - 1 become the exit code as they are; negative
// results, such as publish's -1, and larger ones all collapse to kExitOtherResult.
int exit_for_result(int32_t result) {
    return result >= 0 && result < kExitOtherResult ? result : kExitOtherResult;
}

// Only seed files and candidates count as known to the server; kUnknown and any other status do
// not.
bool listed(const AdminQueryListItem& item) {
    return item.status == AdminQueryListItem::kSeed ||
           item.status == AdminQueryListItem::kCandidate;
}

// The file's type as its address gives it ("srcid=N"); false when the address has none.
bool srcid_of(const std::string& address, uint8_t& type) {
    // Only the part after the address's query separator is searched, split on '&'. The first
    // srcid= parameter decides: "a=1&srcid=7" gives 7, while "srcid=7x" or "srcid=300" give false
    // without looking at a later parameter.
    const size_t query = address_query(address);
    if (query == std::string::npos)
        return false;
    for (const std::string& param : split(address.substr(query + 1), "&")) {
        if (param.compare(0, 6, "srcid=") != 0)
            continue;
        char* end = nullptr;
        const long value = std::strtol(param.c_str() + 6, &end, 10);
        if (end == param.c_str() + 6 || *end != '\0' || value < 0 || value > 255)
            return false;
        type = static_cast<uint8_t>(value);
        return true;
    }
    return false;
}

// A number the settings file holds; false when the key is absent or not a number.
bool settings_number(const ConfigReader& conf, const char* key, int64_t& value) {
    // An absent key gives an empty text, which strtoll turns into 0 with end at the terminator, so
    // the emptiness test is what makes that case false; trailing text such as "12k" fails the *end
    // test. value is written even when false is returned.
    const std::string text = conf.get_string(key, "");
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0';
}

// Unlike settings_number, only absence is rejected; the text's meaning is left to
// parse_time_string, whose result is narrowed to 32 bits.
bool settings_time(const ConfigReader& conf, const char* key, uint32_t& value) {
    const std::string text = conf.get_string(key, "");
    if (text.empty())
        return false;
    value = static_cast<uint32_t>(parse_time_string(text));
    return true;
}

// One command's run. The connection and the state gathered before connecting live here, and m_exit
// carries the exit status out of methods that return bool or a null answer. connect() has to
// succeed before any method that calls exchange() or send_command.
class Run {
public:
    Run(const Options& options, std::ostream& out, std::ostream& err)
        : m_options(options), m_out(out), m_err(err), m_command(command_word(options.command)) {}

    // Prints the error in the command's format and returns code, so that call sites can return
    // error(...) directly.
    int error(const std::string& kind, const std::string& message, int code) {
        print_error(m_out, m_err, m_options.json, m_command, kind, message);
        return code;
    }

    // A port that took the connection but gave no admin answer: when it is probably another of
    // the server's ports, the reason says so and where the admin port is set.
    int answer_failure(const std::string& kind, const std::string& message, int code) {
        // The probe's wait is capped at 2000 ms, however long --timeout is; an empty guess leaves
        // the message as it was.
        const std::string other =
            guess_port_kind(m_options.host, m_options.port, std::min(m_options.timeout_ms, 2000));
        if (other.empty())
            return error(kind, message, code);
        return error(kind,
                     message + "; " + m_connection.peer() + " is probably " + other +
                         ", not an admin port: the admin port is distserver.admin.server.port "
                         "in distserver.conf (default 3078)",
                     code);
    }

    // The server's answer to a command whose outcome is a result code and a sentence.
    int report(int32_t result, const std::string& message) {
        // A failure always goes to m_err as text; the structured result is printed for success, or
        // for any result under --json, so in text mode a failure is printed once.
        if (result != 0)
            m_err << "distctl: " << message << "\n";
        if (result == 0 || m_options.json)
            print_result(m_out, m_options.json, m_command, result, message);
        return exit_for_result(result);
    }

    bool connect() {
        // A failed open maps its Failure to an error kind and an exit code: refused gets
        // kExitUnavailable, a time-out kExitTimedOut, and every other failure, unknown_host
        // included, is reported as unreachable with kExitUnavailable.
        if (m_connection.open(m_options.host, m_options.port, m_options.timeout_ms))
            return true;
        switch (m_connection.failure()) {
            case AdminConnection::Failure::refused:
                m_exit = error("refused", m_connection.reason(), kExitUnavailable);
                break;
            case AdminConnection::Failure::timed_out:
                m_exit = error("timed-out", m_connection.reason(), kExitTimedOut);
                break;
            default:
                m_exit = error("unreachable", m_connection.reason(), kExitUnavailable);
                break;
        }
        return false;
    }

    // Sends the command and returns the answer when it is of the expected type; otherwise
    // reports why and sets the exit status.
    template <typename Answer>
    std::unique_ptr<Answer> exchange(const AdminCommand& request, uint16_t answer_type,
                                     uint32_t max_body = kAdminMaxResponseBodyLength) {
        AdminIoError io = AdminIoError::none;
        // The request is written and one answer read within timeout_ms; max_body lets a list
        // answer go past the default bound. On a null answer io says what went wrong.
        AdminCommandPtr answer = AdminCommandIo::send_command(m_connection.socket(), request,
                                                              m_options.timeout_ms, &io, max_body);
        const std::string peer = m_connection.peer();
        if (!answer) {
            // Transport failures go through answer_failure, which probes whether the port belongs
            // to another service; encode_failed concerns the request itself and is reported as a
            // usage error without probing.
            switch (io) {
                case AdminIoError::closed:
                    m_exit = answer_failure("closed",
                                            "connection closed by " + peer + " before an answer",
                                            kExitClosed);
                    break;
                case AdminIoError::timed_out:
                    m_exit =
                        answer_failure("timed-out",
                                       "timed out after " + std::to_string(m_options.timeout_ms) +
                                           " ms waiting for " + peer,
                                       kExitTimedOut);
                    break;
                case AdminIoError::send_failed:
                case AdminIoError::receive_failed:
                    m_exit = answer_failure("closed",
                                            std::string("connection to ") + peer +
                                                " failed: " + admin_io_error_text(io),
                                            kExitClosed);
                    break;
                case AdminIoError::encode_failed:
                    m_exit = error("usage", std::string(admin_io_error_text(io)), kExitUsage);
                    break;
                default:
                    m_exit = answer_failure(
                        "invalid-answer",
                        std::string("invalid answer from ") + peer + ": " + admin_io_error_text(io),
                        kExitInvalidAnswer);
                    break;
            }
            return nullptr;
        }
        // A well-formed answer of another type is also treated as invalid, so the cast below runs
        // only when the type id is the one asked for.
        if (answer->type_id() != answer_type) {
            m_exit = answer_failure("invalid-answer",
                                    "unexpected answer '" + answer->name() + "' from " + peer,
                                    kExitInvalidAnswer);
            return nullptr;
        }
        // Ownership moves from the generic pointer to the typed one; the static_cast relies on
        // answer_type being the type id of Answer.
        return std::unique_ptr<Answer>(static_cast<Answer*>(answer.release()));
    }

    int list_files(const AdminCommand& query) {
        auto answer =
            exchange<AdminCmdQueryListResp>(query, kAdminQueryListResp, kMaxListAnswerBody);
        if (!answer)
            return m_exit;
        // A nonzero query result is reported through report, exiting by exit_for_result, and no
        // table or JSON list is printed.
        const auto result = static_cast<int32_t>(answer->m_result);
        if (result != 0) {
            return report(result,
                          "the server refused the query (result " + std::to_string(result) + ")");
        }
        if (m_options.json)
            print_file_json(m_out, m_command, result, answer->m_items);
        else
            print_file_table(m_out, answer->m_items);
        return kExitOk;
    }

    // The settings not given are read from the file's settings file on this machine, before
    // connecting; the type, which its address carries, comes from the server.
    bool read_current_settings() {
        // Values given on the command line are copied first; only fields still unset are filled
        // from FILE.conf below, so a given value always wins.
        m_settings.start_time = m_options.start_time;
        m_settings.stop_time = m_options.stop_time;
        m_settings.priority = m_options.priority;
        m_settings.min_speed = m_options.min_speed;
        m_settings.type = m_options.type;
        // Without --path nothing is read here; modify_status then names the settings that remain
        // unset.
        if (m_options.path.empty())
            return true;
        struct stat st {};
        if (::stat(m_options.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            m_exit = error("input", "no such file here: " + m_options.path, kExitNoInput);
            return false;
        }
        // The local file has to match --size exactly, so that the settings of some other file at
        // that path are not read for this one.
        if (static_cast<uint64_t>(st.st_size) != m_options.size) {
            m_exit = error("input",
                           m_options.path + " is " + std::to_string(st.st_size) + " bytes, not " +
                               std::to_string(m_options.size),
                           kExitNoInput);
            return false;
        }
        const std::string conf_path = m_options.path + ".conf";
        ConfigReader conf;
        // A missing or unloadable FILE.conf is not an error: the settings stay as given.
        if (!file_exists(conf_path) || !conf.load(conf_path))
            return true;
        uint32_t time = 0;
        if (!m_settings.start_time && settings_time(conf, "distfiles.pub.starttime", time))
            m_settings.start_time = time;
        if (!m_settings.stop_time && settings_time(conf, "distfiles.pub.stoptime", time))
            m_settings.stop_time = time;
        int64_t n = 0;
        // Priority is taken only in the range 0 to 2; any other number in the file is ignored, as
        // is a file type outside 0 to 255 below.
        if (!m_settings.priority && settings_number(conf, "distfiles.pub.priority", n) && n >= 0 &&
            n <= 2)
            m_settings.priority = static_cast<uint8_t>(n);
        if (!m_settings.min_speed && settings_number(conf, "distfiles.pub.min.delivery.speed", n))
            m_settings.min_speed = static_cast<uint32_t>(n);
        // The file's type goes to m_conf_type and not into m_settings, because modify_status
        // prefers the srcid in the server's address and falls back to this one only when the
        // address has none.
        if (settings_number(conf, "distfiles.pub.file.type", n) && n >= 0 && n <= 255)
            m_conf_type = static_cast<uint8_t>(n);
        return true;
    }

    int modify_status() {
        // The file is looked up first, so an unlisted CID and size stops with result 1 before any
        // setting is sent.
        auto found = exchange<AdminCmdQueryListResp>(
            *build_file_query(m_options.cid, m_options.size, std::string()), kAdminQueryListResp);
        if (!found)
            return m_exit;
        // Only the first item is examined; a nonzero result, an empty list and an unlisted status
        // all give the same not-known message and exit 1.
        if (found->m_result != 0 || found->m_items.empty() || !listed(found->m_items[0]))
            return report(1, "the server knows no file " + file_name());
        uint8_t type = 0;
        // The address gives the type the server applies; the settings file only the file's own.
        if (!m_settings.type && srcid_of(found->m_items[0].address, type))
            m_settings.type = type;
        // Reached only when neither --type nor the address gave a type; m_conf_type may be empty
        // too, which the check below reports.
        if (!m_settings.type)
            m_settings.type = m_conf_type;
        std::vector<std::string> unknown;
        if (!m_settings.start_time)
            unknown.emplace_back("--start");
        if (!m_settings.stop_time)
            unknown.emplace_back("--stop");
        if (!m_settings.priority)
            unknown.emplace_back("--priority");
        if (!m_settings.min_speed)
            unknown.emplace_back("--min-speed");
        if (!m_settings.type)
            unknown.emplace_back("--type");
        // Example: with only --priority given, no --path and no srcid in the address, the message
        // names --start, --stop, --min-speed and --type, and the run exits kExitData without
        // sending the modify command.
        if (!unknown.empty()) {
            // The server writes every setting at once; one not known here would be reset.
            std::string names;
            for (const std::string& name : unknown)
                names += (names.empty() ? "" : ", ") + name;
            const std::string where =
                m_options.path.empty()
                    ? "give them, or --path FILE (the file on this machine) to read them from "
                      "FILE.conf"
                    : m_options.path + ".conf does not hold them; give them";
            return error("failed",
                         "nothing changed: the current " + names + " of " + file_name() +
                             " are not known here (the server does not tell them); " + where,
                         kExitData);
        }
        auto answer = exchange<AdminResultCommand>(
            *build_modify_status(m_options.cid, m_options.size, m_settings),
            kAdminModifyStatusResp);
        if (!answer)
            return m_exit;
        // Result 1 from the modify command is read as an unknown file, matching the lookup above;
        // any other nonzero result is reported by its number.
        const auto result = static_cast<int32_t>(answer->m_result);
        if (result == 0)
            return report(0, "publishing settings written for " + file_name());
        if (result == 1)
            return report(1, "the server knows no file " + file_name());
        return report(result, "the server answered result " + std::to_string(result));
    }

    // The identifiers are computed before connecting: hashing a large file takes longer than
    // the server keeps an idle admin connection open.
    bool identify_publish(const FileIdentifier& identify) {
        // Identifiers given on the command line are kept as given. realpath makes the path
        // absolute so that it can be compared with the path read back in new_path; a path it
        // cannot resolve is kept as typed.
        m_ids.cid = m_options.cid;
        m_ids.gcid = m_options.gcid;
        m_ids.size = m_options.size;
        m_path = m_options.path;
        char resolved[PATH_MAX];
        if (::realpath(m_path.c_str(), resolved) != nullptr)
            m_path = resolved;
        struct stat st {};
        const bool here = ::stat(m_path.c_str(), &st) == 0;
        // The server collects regular files only; a directory is refused here already.
        if (here && !S_ISREG(st.st_mode)) {
            m_exit = error("input", m_path + " is not a regular file", kExitNoInput);
            return false;
        }
        // The server's answer does not say where it moved the file; a descriptor held across the
        // publish follows the file through the server's rename.
        if (here)
            m_handed.reset(::open(m_path.c_str(), O_PATH | O_CLOEXEC));
        // With CID, GCID and size all given no hashing is needed and the file need not exist here;
        // m_handed then stays empty when it is absent, and new_path says the move is not known.
        if (!m_ids.cid.empty() && !m_ids.gcid.empty() && m_options.size_given)
            return true;
        if (!here) {
            m_exit = error("input", "no such file: " + m_path, kExitNoInput);
            return false;
        }
        std::string reason;
        // An empty identify function is treated like one that failed, in which case reason stays
        // empty.
        if (!identify || !identify(m_path, m_ids, reason)) {
            m_exit = error("input", "cannot identify " + m_path + ": " + reason, kExitNoInput);
            return false;
        }
        return true;
    }

    int publish() {
        // The request carries the resolved path and the identifiers gathered before connecting.
        auto answer =
            exchange<AdminResultCommand>(*build_publish(m_path, m_ids), kAdminReportPartFileResp);
        if (!answer)
            return m_exit;
        const auto result = static_cast<int32_t>(answer->m_result);
        if (result == 0) {
            // What the next command (status, delete, unpublish) names the file by, where the
            // server moved it, and the address it is served under once the move is done (a move
            // across file systems may still be under way).
            const std::string handed = "handed " + m_path + " to the server";
            // served_address and new_path are best effort: the publish itself succeeded, so
            // neither of them can change the exit code from kExitOk.
            const std::string address = served_address();
            std::string why_not_moved;
            const std::string moved_to = new_path(why_not_moved);
            if (m_options.json) {
                print_result(m_out, true, m_command, 0, handed,
                             {{"path", m_path},
                              {"moved_to", moved_to.empty() ? Json() : Json(moved_to)},
                              {"cid", m_ids.cid},
                              {"gcid", m_ids.gcid},
                              {"size", m_ids.size},
                              {"address", address.empty() ? Json() : Json(address)}});
            } else {
                m_out << handed << "\nmoved to: " << (moved_to.empty() ? why_not_moved : moved_to)
                      << "\nCID:     " << m_ids.cid << "\nGCID:    " << m_ids.gcid
                      << "\nsize:    " << m_ids.size << "\naddress: "
                      << (address.empty() ? "not served yet (the server is still moving it; "
                                            "list shows it when the move is done)"
                                          : address)
                      << "\n";
            }
            return kExitOk;
        }
        // Result -1 is explained by checking here, in order, causes the server may have had: too
        // few bytes, a name that is not a media name, then a seed copy it holds already. The first
        // that applies is reported, otherwise the general refusal; each exits through
        // exit_for_result.
        if (result == -1) {
            // What the server checks first, when this machine sees the file as the server does.
            struct stat st {};
            // A failed stat skips the size test and falls through to the name check.
            if (::stat(m_path.c_str(), &st) == 0 &&
                static_cast<uint64_t>(st.st_size) < SeedFileListLoader::kMinSeedFileSize) {
                return report(result, "the server refused " + m_path + " (result -1): it has " +
                                          std::to_string(st.st_size) +
                                          " bytes, and a seed file has at least " +
                                          std::to_string(SeedFileListLoader::kMinSeedFileSize));
            }
            if (!SeedFileIdentifier::is_media_file(m_path)) {
                return report(result,
                              "the server refused " + m_path +
                                  " (result -1): its name does not end in .rmvb, .wmv or .rm, "
                                  "which the server refuses while it loads only media files "
                                  "(distserver.load.only.media.file=1, the default) and keeps "
                                  "the names of collected files (distserver.named.bycid=0); "
                                  "otherwise its log says why");
            }
            // Cleaning took the server's own copy out of service, and its choice stayed.
            auto held = exchange<AdminCmdQueryListResp>(
                *build_file_query(m_ids.cid, m_ids.size, ""), kAdminQueryListResp);
            // When this lookup fails, exchange has already printed its error and set m_exit, but
            // the general message below is still returned with the exit code report gives.
            if (held && held->m_result == 0 && !held->m_items.empty() &&
                held->m_items[0].status == AdminQueryListItem::kSeed) {
                return report(result, "the server refused " + m_path +
                                          " (result -1): it holds the file with CID " + m_ids.cid +
                                          " already, out of service because cleaning chose it, "
                                          "and could not withdraw that choice from "
                                          "../dat/del_file.dat; its log says why");
            }
            return report(result,
                          "the server refused " + m_path +
                              " (result -1): it collects only a regular file inside its seed "
                              "directories (distserver.seedfile.dir.list) or its collect "
                              "directory (distserver.seedfile.collect.pub.dir.list), and only "
                              "when it can move it into the collect directory; its log says "
                              "which");
        }
        return report(result,
                      "the server answered result " + std::to_string(result) + " for " + m_path);
    }

    int exit_code() const { return m_exit; }

    // delete and unpublish name the file by GCID; without --gcid it is read from the address
    // the server lists the file under. Both ask for the file first; delete asks again after:
    // the server answers 0 whatever it did.
    int remove(bool withdraw) {
        // Options give the starting identifiers; the GCID may be replaced by the one the server's
        // address carries.
        FileIds ids;
        ids.cid = m_options.cid;
        ids.size = m_options.size;
        ids.gcid = m_options.gcid;
        uint8_t before = AdminQueryListItem::kUnknown;
        {
            AdminQueryListItem item;
            if (!ask_for_file(item))
                return m_exit;
            before = item.status;
            // An unknown file exits 1 here directly, without sending delete or unpublish.
            if (!listed(item))
                return error("not-found", "the server knows no file " + file_name(), 1);
            std::string listed_gcid;
            // The GCID in the server's address wins when present. A --gcid that differs from it,
            // compared case-insensitively so "ab12" matches "AB12", stops the command instead of
            // acting on it.
            if (gcid_from_address(item.address, ids.cid, ids.size, listed_gcid)) {
                if (!ids.gcid.empty() && !same_id(ids.gcid, listed_gcid)) {
                    return error("failed",
                                 "the server lists " + file_name() + " with GCID " + listed_gcid +
                                     ", not " + ids.gcid,
                                 kExitData);
                }
                ids.gcid = listed_gcid;
            } else if (ids.gcid.empty()) {
                return error("failed",
                             "the server's address for " + file_name() +
                                 " does not give its GCID; pass it with --gcid",
                             kExitData);
            }
        }
        // unpublish also passes --path, which may be empty.
        AdminCommandPtr request =
            withdraw ? build_unpublish(ids, m_options.path) : build_delete(ids);
        auto answer = exchange<AdminResultCommand>(*request, kAdminStorageFileResp);
        if (!answer)
            return m_exit;
        const auto result = static_cast<int32_t>(answer->m_result);
        // Only unpublish has a distinct unknown-file answer; delete's result does not say what
        // happened, hence the second lookup further down.
        if (withdraw && result == kUnpublishUnknownFile) {
            return error("not-found",
                         "nothing withdrawn: the server knows no file " + file_name() +
                             " with GCID " + ids.gcid,
                         1);
        }
        if (result != 0)
            return report(result, "the server answered result " + std::to_string(result) + " for " +
                                      file_name());
        // Unpublish is reported done without a second lookup, since the server drops the file only
        // at its next pass.
        if (withdraw) {
            const char* what =
                before == AdminQueryListItem::kCandidate ? "candidate " : "seed file ";
            print_result(m_out, m_options.json, m_command, 0,
                         "withdrew " + std::string(what) + file_name() +
                             "; the server drops it at its next pass",
                         {{"outcome", "withdrawn"}});
            return kExitOk;
        }
        AdminQueryListItem after;
        if (!ask_for_file(after))
            return m_exit;
        // A file that was or still is a candidate exits 3 and one still a seed exits 2; only a
        // file now listed as neither is reported deleted with kExitOk.
        if (before == AdminQueryListItem::kCandidate ||
            after.status == AdminQueryListItem::kCandidate) {
            return nothing_deleted(3, "candidate",
                                   "nothing deleted: " + file_name() +
                                       " is a candidate; delete removes only seed files the "
                                       "server has taken out of service");
        }
        if (after.status == AdminQueryListItem::kSeed) {
            return nothing_deleted(2, "in-service",
                                   "nothing deleted: " + file_name() +
                                       " is still in service; delete removes only seed files the "
                                       "server has taken out of service");
        }
        print_result(m_out, m_options.json, m_command, 0, "deleted " + file_name(),
                     {{"outcome", "deleted"}});
        return kExitOk;
    }

private:
    // The URL a published seed file is served under now, or empty: nothing is reported when the
    // server does not list it (yet) or the question fails, since the publish itself succeeded.
    std::string served_address() {
        // Sent directly rather than through exchange, so that a failure prints nothing and leaves
        // m_exit unchanged; the default answer body bound applies.
        AdminCommandPtr answer = AdminCommandIo::send_command(
            m_connection.socket(), *build_file_query(m_ids.cid, m_ids.size, std::string()),
            m_options.timeout_ms);
        if (!answer || answer->type_id() != kAdminQueryListResp)
            return std::string();
        const auto& found = static_cast<const AdminCmdQueryListResp&>(*answer);
        if (found.m_result != 0 || found.m_items.empty() ||
            found.m_items[0].status != AdminQueryListItem::kSeed)
            return std::string();
        return address_url(found.m_items[0].address);
    }

    // Where the server renamed the published file to, as the descriptor held since
    // identify_publish sees it now; empty with `why` when that is not known here.
    std::string new_path(std::string& why) const {
        // m_handed is empty when the file was not on this machine or could not be opened with
        // O_PATH.
        if (!m_handed) {
            why = "not known here (the file is not on this machine)";
            return std::string();
        }
        char link[PATH_MAX];
        const std::string fd_path = "/proc/self/fd/" + std::to_string(m_handed.get());
        // readlink does not terminate its output, so the length n is used explicitly; one byte of
        // the buffer is held back.
        const ssize_t n = ::readlink(fd_path.c_str(), link, sizeof link - 1);
        const std::string now = n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
        const std::string gone = " (deleted)";
        // On Linux the link under /proc/self/fd ends in " (deleted)" once the name the descriptor
        // had is unlinked, which is read here as the server having copied the file to another file
        // system and removed the original.
        if (now.empty() || (now.size() > gone.size() &&
                            now.compare(now.size() - gone.size(), gone.size(), gone) == 0)) {
            why =
                "another file system (the server copied it there; its answer does not say "
                "where)";
            return std::string();
        }
        // The same absolute path as was sent, since identify_publish resolved it with realpath
        // before opening the descriptor.
        if (now == m_path) {
            why =
                "not moved (the server serves a copy it holds already, or is still copying "
                "it to another file system)";
            return std::string();
        }
        return now;
    }

    // QUERYLIST for the one file; its item, or false with the exit status set.
    bool ask_for_file(AdminQueryListItem& item) {
        auto found = exchange<AdminCmdQueryListResp>(
            *build_file_query(m_options.cid, m_options.size, std::string()), kAdminQueryListResp);
        if (!found)
            return false;
        // Reset to a default item marked kUnknown, so an empty or refused answer reads as not
        // listed instead of leaving the caller's earlier contents.
        item = AdminQueryListItem();
        item.status = AdminQueryListItem::kUnknown;
        if (found->m_result == 0 && !found->m_items.empty())
            item = found->m_items[0];
        return true;
    }

    // Takes copies so that uppercasing leaves the caller's strings unchanged.
    static bool same_id(std::string a, std::string b) {
        for (std::string* id : {&a, &b})
            std::transform(id->begin(), id->end(), id->begin(), ::toupper);
        return a == b;
    }

    // Unlike report, the JSON result carries 0 with the outcome word while the process exits with
    // the given code, 2 or 3.
    int nothing_deleted(int code, const char* outcome, const std::string& message) {
        m_err << "distctl: " << message << "\n";
        if (m_options.json)
            print_result(m_out, true, m_command, 0, message, {{"outcome", outcome}});
        return code;
    }

    std::string file_name() const {
        // Example: CID "AB12" with size 1048576 gives "AB12 (1048576 bytes)".
        return m_options.cid + " (" + std::to_string(m_options.size) + " bytes)";
    }

    const Options& m_options;
    std::ostream& m_out;
    std::ostream& m_err;
    std::string m_command;
    AdminConnection m_connection;
    // Set by error paths in methods that return bool or a null answer; stays kExitOk otherwise.
    int m_exit = kExitOk;
    // publish: the file as the server is to find it, and its identifiers.
    std::string m_path;
    UniqueFd m_handed;
    FileIds m_ids;
    // status: what is sent, and the type the file's settings file holds.
    PublishSettings m_settings;
    // Empty when FILE.conf was not read or held no type in 0 to 255.
    std::optional<uint8_t> m_conf_type;
};

}  // namespace

int run_distctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const FileIdentifier& identify, int terminal_columns) {
    Options options;
    const ParseOutcome parsed = parse_arguments(args, options);
    // A usage error is printed in the command's format when the command word was parsed, and a
    // hint to --help always goes to err.
    if (parsed.kind == ParseOutcome::Kind::usage_error) {
        print_error(out, err, options.json, command_word(options.command), "usage", parsed.text);
        err << "Run with --help for more information.\n";
        return kExitUsage;
    }
    if (parsed.kind == ParseOutcome::Kind::help) {
        out << parsed.text;
        return kExitOk;
    }
    // scan and scan-rate return before a Run exists, so they never use this run's admin
    // connection.
    if (options.command == Command::scan)
        return run_scan(options, out, err, terminal_columns);
    if (options.command == Command::scan_rate)
        return run_scan_rate(options, out, err);
    Run run(options, out, err);
    // Publish identification and status settings are handled before connect(), so a slow hash or a
    // bad local file never holds a connection open; a failure here exits without contacting the
    // server.
    if (options.command == Command::publish && !run.identify_publish(identify))
        return run.exit_code();
    if (options.command == Command::status && !run.read_current_settings())
        return run.exit_code();
    if (!run.connect())
        return run.exit_code();
    switch (options.command) {
        case Command::list:
            return run.list_files(*build_list_query(options));
        case Command::query:
            // query differs from list only in its request: one file by CID and size, with --path
            // passed along.
            return run.list_files(*build_file_query(options.cid, options.size, options.path));
        case Command::status:
            return run.modify_status();
        case Command::publish:
            return run.publish();
        case Command::remove:
            return run.remove(false);
        case Command::unpublish:
            return run.remove(true);
        // A command reaching here exits kExitUsage after the connection has been made.
        default:
            return kExitUsage;
    }
}

}  // namespace tarn::distctl
