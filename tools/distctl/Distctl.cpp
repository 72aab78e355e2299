#include "distctl/Distctl.h"

#include <limits.h>
#include <stdlib.h>

#include "admin/AdminCmdQueryListResp.h"
#include "admin/AdminCommandIo.h"
#include "admin/AdminResultCommand.h"
#include "common/Utility.h"
#include "distctl/AdminConnection.h"
#include "distctl/DistctlOutput.h"
#include "distctl/DistctlScan.h"

namespace tarn::distctl {

namespace {

// A catalogue of many thousand files answers a list with far more than the plain client
// buffer; the size of a list answer is bounded here instead.
constexpr uint32_t kMaxListAnswerBody = 64u << 20;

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

int exit_for_result(int32_t result) {
    return result >= 0 && result < kExitOtherResult ? result : kExitOtherResult;
}

class Run {
public:
    Run(const Options& options, std::ostream& out, std::ostream& err)
        : m_options(options), m_out(out), m_err(err), m_command(command_word(options.command)) {}

    int error(const std::string& kind, const std::string& message, int code) {
        print_error(m_out, m_err, m_options.json, m_command, kind, message);
        return code;
    }

    // The server's answer to a command whose outcome is a result code and a sentence.
    int report(int32_t result, const std::string& message) {
        if (result != 0)
            m_err << "distctl: " << message << "\n";
        if (result == 0 || m_options.json)
            print_result(m_out, m_options.json, m_command, result, message);
        return exit_for_result(result);
    }

    bool connect() {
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
        AdminCommandPtr answer = AdminCommandIo::send_command(m_connection.socket(), request,
                                                              m_options.timeout_ms, &io, max_body);
        const std::string peer = m_connection.peer();
        if (!answer) {
            switch (io) {
                case AdminIoError::closed:
                    m_exit = error("closed", "connection closed by " + peer + " before an answer",
                                   kExitClosed);
                    break;
                case AdminIoError::timed_out:
                    m_exit = error("timed-out",
                                   "timed out after " + std::to_string(m_options.timeout_ms) +
                                       " ms waiting for " + peer,
                                   kExitTimedOut);
                    break;
                case AdminIoError::send_failed:
                case AdminIoError::receive_failed:
                    m_exit = error("closed",
                                   std::string("connection to ") + peer +
                                       " failed: " + admin_io_error_text(io),
                                   kExitClosed);
                    break;
                case AdminIoError::encode_failed:
                    m_exit = error("usage", std::string(admin_io_error_text(io)), kExitUsage);
                    break;
                default:
                    m_exit = error(
                        "invalid-answer",
                        std::string("invalid answer from ") + peer + ": " + admin_io_error_text(io),
                        kExitInvalidAnswer);
                    break;
            }
            return nullptr;
        }
        if (answer->type_id() != answer_type) {
            m_exit =
                error("invalid-answer", "unexpected answer '" + answer->name() + "' from " + peer,
                      kExitInvalidAnswer);
            return nullptr;
        }
        return std::unique_ptr<Answer>(static_cast<Answer*>(answer.release()));
    }

    int list_files(const AdminCommand& query) {
        auto answer =
            exchange<AdminCmdQueryListResp>(query, kAdminQueryListResp, kMaxListAnswerBody);
        if (!answer)
            return m_exit;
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

    int modify_status() {
        auto answer =
            exchange<AdminResultCommand>(*build_modify_status(m_options), kAdminModifyStatusResp);
        if (!answer)
            return m_exit;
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
        m_ids.cid = m_options.cid;
        m_ids.gcid = m_options.gcid;
        m_ids.size = m_options.size;
        m_path = m_options.path;
        char resolved[PATH_MAX];
        if (::realpath(m_path.c_str(), resolved) != nullptr)
            m_path = resolved;
        if (!m_ids.cid.empty() && !m_ids.gcid.empty() && m_options.size_given)
            return true;
        if (!file_exists(m_path)) {
            m_exit = error("input", "no such file: " + m_path, kExitNoInput);
            return false;
        }
        std::string reason;
        if (!identify || !identify(m_path, m_ids, reason)) {
            m_exit = error("input", "cannot identify " + m_path + ": " + reason, kExitNoInput);
            return false;
        }
        return true;
    }

    int publish() {
        auto answer =
            exchange<AdminResultCommand>(*build_publish(m_path, m_ids), kAdminReportPartFileResp);
        if (!answer)
            return m_exit;
        const auto result = static_cast<int32_t>(answer->m_result);
        if (result == 0)
            return report(0, "handed " + m_path + " (CID " + m_ids.cid + ") to the server");
        return report(result,
                      "the server answered result " + std::to_string(result) + " for " + m_path);
    }

    int exit_code() const { return m_exit; }

    // delete and unpublish name the file by GCID; without --gcid it is read from the address
    // the server lists the file under.
    int remove(bool withdraw) {
        FileIds ids;
        ids.cid = m_options.cid;
        ids.size = m_options.size;
        ids.gcid = m_options.gcid;
        if (ids.gcid.empty()) {
            auto found = exchange<AdminCmdQueryListResp>(
                *build_file_query(ids.cid, ids.size, std::string()), kAdminQueryListResp);
            if (!found)
                return m_exit;
            const AdminQueryListItem* item = found->m_items.empty() ? nullptr : &found->m_items[0];
            if (found->m_result != 0 || item == nullptr ||
                (item->status != AdminQueryListItem::kSeed &&
                 item->status != AdminQueryListItem::kCandidate)) {
                return report(1, "the server lists no file " + file_name());
            }
            if (!gcid_from_address(item->address, ids.cid, ids.size, ids.gcid)) {
                return error("failed",
                             "the server's address for " + file_name() +
                                 " does not give its GCID; pass it with --gcid",
                             kExitData);
            }
        }
        AdminCommandPtr request =
            withdraw ? build_unpublish(ids, m_options.path) : build_delete(ids);
        auto answer = exchange<AdminResultCommand>(*request, kAdminStorageFileResp);
        if (!answer)
            return m_exit;
        const auto result = static_cast<int32_t>(answer->m_result);
        if (result != 0)
            return report(result, "the server answered result " + std::to_string(result) + " for " +
                                      file_name());
        // The server answers 0 also when it left the file in place (a file in service is not
        // removed), so this says what was asked, not what became of it.
        return report(0, withdraw ? "withdrawal of " + file_name() +
                                        " accepted; the server drops it at its next load"
                                  : "deletion of " + file_name() + " accepted by the server");
    }

private:
    std::string file_name() const {
        return m_options.cid + " (" + std::to_string(m_options.size) + " bytes)";
    }

    const Options& m_options;
    std::ostream& m_out;
    std::ostream& m_err;
    std::string m_command;
    AdminConnection m_connection;
    int m_exit = kExitOk;
    // publish: the file as the server is to find it, and its identifiers.
    std::string m_path;
    FileIds m_ids;
};

}  // namespace

int run_distctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const FileIdentifier& identify, int terminal_columns) {
    Options options;
    std::string problem;
    if (!parse_arguments(args, options, problem)) {
        print_error(out, err, options.json, command_word(options.command), "usage", problem);
        err << usage_text();
        return kExitUsage;
    }
    if (options.command == Command::help) {
        out << usage_text();
        return kExitOk;
    }
    if (options.command == Command::scan)
        return run_scan(options, out, err, terminal_columns);
    if (options.command == Command::scan_rate)
        return run_scan_rate(options, out, err);
    Run run(options, out, err);
    if (options.command == Command::publish && !run.identify_publish(identify))
        return run.exit_code();
    if (!run.connect())
        return run.exit_code();
    switch (options.command) {
        case Command::list:
            return run.list_files(*build_list_query(options));
        case Command::query:
            return run.list_files(*build_file_query(options.cid, options.size, options.path));
        case Command::status:
            return run.modify_status();
        case Command::publish:
            return run.publish();
        case Command::remove:
            return run.remove(false);
        case Command::unpublish:
            return run.remove(true);
        default:
            return kExitUsage;
    }
}

}  // namespace tarn::distctl
