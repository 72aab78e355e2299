/*
 * Runs one request-and-answer exchange with a hub over a socket the caller has already connected,
 * and maps answer names or ids to answer objects. A send encodes into a fixed buffer, hands it to
 * P2SExchange to be encrypted or not and sent, then blocks in the matching receive. The receive
 * reads a whole message and picks the answer class by its id. For p2s that is a name below
 * kP2STypedVersion or a type id from it; for p2ps it is the body's first byte. It then decodes the
 * rest. Every failure returns null after a log line.
 */
#include "p2scommand/P2SCommandFactory.h"

#include <vector>

#include "common/ByteBuffer.h"
#include "common/Logging.h"
#include "p2pcommand/P2PCommand.h"
#include "p2scommand/P2S50CmdResponse.h"
#include "p2scommand/P2SCommandIntResp.h"
#include "p2scommand/P2SCommandResponse.h"
#include "p2scommand/P2SExchange.h"
#include "p2scommand/P2SMessage.h"

TARN_CLASS_LOGGER(P2SCommandFactory)

namespace tarn {

namespace {

// Both p2ps ids map to the same REPORTRCLISTRESP answer, which keeps the id it arrived with.
constexpr uint8_t kReportRcListRespId = 54;    // '6'
constexpr uint8_t kReportRcListRespIdEx = 62;  // '>'

// Sends an encoded message; the failures are logged by the shared step, the success here.
bool send_message(int fd, std::vector<uint8_t>& buffer, uint32_t length, bool encrypt,
                  const std::string& name, const char* protocol, int timeout_ms) {
    // P2SExchange::send fills in total; here it is only logged.
    uint32_t total = 0;
    if (!P2SExchange::send(logger(), fd, buffer, length, encrypt, name, protocol, timeout_ms,
                           total))
        return false;
    LOG4CPLUS_DEBUG(logger(), "send " << protocol << " command '" << name << "' of " << total
                                      << " bytes successfully.");
    return true;
}

}  // namespace

std::unique_ptr<P2SCommand> P2SCommandFactory::send_p2s_command(int fd, const P2SCommand* command,
                                                                int timeout_ms) {
    if (command == nullptr)
        return nullptr;
    // length starts as the buffer's capacity, and encode() shrinks it to the bytes written.
    std::vector<uint8_t> buffer(kP2SSendBufferSize);
    uint32_t length = kP2SSendBufferSize;
    if (!command->encode(buffer.data(), length)) {
        LOG4CPLUS_WARN(logger(), "failed to encode p2s command " << command->cmd_name());
        return nullptr;
    }
    // Encryption follows the command's own version: at or above kP2SFirstEncryptedVersion the body
    // is encrypted, below it the body is sent plain.
    if (!send_message(fd, buffer, length, command->version() >= kP2SFirstEncryptedVersion,
                      command->cmd_name(), "p2s", timeout_ms))
        return nullptr;
    return recv_p2s_command(fd, timeout_ms);
}

std::unique_ptr<P2SCommand> P2SCommandFactory::recv_p2s_command(int fd, int timeout_ms) {
    P2SMessage::Received r;
    if (!P2SExchange::receive(logger(), fd, P2SMessage::kP2S, "p2s", timeout_ms, r))
        return nullptr;
    // The name or type id is consumed from in first, and decoding then continues from where in
    // stands.
    ByteBuffer in(r.body.data(), static_cast<int32_t>(r.body.size()));
    std::unique_ptr<P2SCommand> command;
    // Below kP2STypedVersion answers are identified by name, such as COUNTPEERRCRESP; from that
    // version on they are identified by a numeric type id, such as 2014.
    if (r.header.version < kP2STypedVersion) {
        std::string name;
        if (!P2SExchange::read_name(logger(), in, r.body.size(), name))
            return nullptr;
        command = create_p2s_command(name);
        if (!command) {
            LOG4CPLUS_WARN(logger(), "failed to create p2s command by cmdname '" << name << "'.");
            return nullptr;
        }
    } else {
        int type_id = 0;
        if (!P2SExchange::read_type_id(logger(), in, r.body.size(), type_id))
            return nullptr;
        command = create_p2s_command_by_type(type_id);
        if (!command) {
            LOG4CPLUS_WARN(logger(), "failed to create p2s command by cmd-typeid: " << type_id);
            return nullptr;
        }
    }
    // decode gets both the message and in, so the parameters start after the identifier already
    // read.
    if (!P2SExchange::decode(logger(), *command, r, in))
        return nullptr;
    return command;
}

std::unique_ptr<P2PSCmdResponse> P2SCommandFactory::send_p2ps_command(int fd,
                                                                      const P2PCommand* command,
                                                                      int timeout_ms) {
    if (command == nullptr)
        return nullptr;
    std::vector<uint8_t> buffer(kP2SSendBufferSize);
    uint32_t length = kP2SSendBufferSize;
    if (!command->encode(buffer.data(), length)) {
        LOG4CPLUS_WARN(logger(), "failed to encode p2ps command " << command->name());
        return nullptr;
    }
    // p2ps bodies are always encrypted, whatever the command's version.
    if (!send_message(fd, buffer, length, true, command->name(), "p2ps", timeout_ms))
        return nullptr;
    return recv_p2ps_command(fd, timeout_ms);
}

std::unique_ptr<P2PSCmdResponse> P2SCommandFactory::recv_p2ps_command(int fd, int timeout_ms) {
    P2SMessage::Received r;
    if (!P2SExchange::receive(logger(), fd, P2SMessage::kP2PS, "p2ps", timeout_ms, r))
        return nullptr;
    // An empty body has no id byte, so reading r.body[0] would run past the end.
    if (r.body.empty()) {
        LOG4CPLUS_WARN(logger(), "p2ps command body has no command type id.");
        return nullptr;
    }
    const uint8_t type_id = r.body[0];
    std::unique_ptr<P2PSCmdResponse> command = create_p2ps_command(type_id);
    if (!command) {
        LOG4CPLUS_WARN(logger(), "failed to create p2ps command by cmd-typeid: "
                                     << static_cast<unsigned>(type_id));
        return nullptr;
    }
    command->set_header(static_cast<uint32_t>(r.header.version), r.header.sequence);
    // The id byte is skipped: the parameters are the body from its second byte, and the size is
    // one less, which the empty check keeps from wrapping.
    if (!command->decode_parameters(r.body.data() + 1, static_cast<uint32_t>(r.body.size() - 1))) {
        LOG4CPLUS_WARN(logger(), "command '" << command->name() << "' decode_parameters() failed.");
        return nullptr;
    }
    return command;
}

std::unique_ptr<P2SCommand> P2SCommandFactory::create_p2s_command(const std::string& name) {
    // These four plain answers share P2SCommandResponse, under the name they arrived with.
    if (name == "REPORTRCLISTRESP" || name == "STATCIDDOWNRESP" || name == "UNSTATCIDDOWNRESP" ||
        name == "INSERTSERVERRESP")
        return std::make_unique<P2SCommandResponse>(name);
    if (name == "CIDDOWNTIMESRESP")
        return std::make_unique<P2SCommandIntResp>(name, 100);
    if (name == "COUNTPEERRCRESP")
        return std::make_unique<P2SCommandIntResp>(name, 140);
    // Any name not listed here yields null, and the receive fails.
    return nullptr;
}

std::unique_ptr<P2SCommand> P2SCommandFactory::create_p2s_command_by_type(int type_id) {
    // Only type 2014 is known: the answer to INSERTBCID (2013).
    if (type_id == 2014)
        return std::make_unique<P2S50CmdResponse>("INSERTBCIDRESP", 2014);
    return nullptr;
}

std::unique_ptr<P2PSCmdResponse> P2SCommandFactory::create_p2ps_command(int type_id) {
    if (type_id == kReportRcListRespId || type_id == kReportRcListRespIdEx)
        return std::make_unique<P2PSCmdResponse>("REPORTRCLISTRESP", static_cast<uint8_t>(type_id));
    return nullptr;
}

}  // namespace tarn
