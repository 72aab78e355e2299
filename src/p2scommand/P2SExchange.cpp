/*
 * Provides the static steps the hub command factories chain for one round trip. send seals an
 * encoded command and writes it, and receive reads and opens the answer. read_name or read_type_id
 * then moves a cursor past the body's identification, and decode hands the remaining bytes to the
 * command chosen from it. The steps share no state: the factory owns the buffer, the received
 * message and the cursor between calls.
 */
#include "p2scommand/P2SExchange.h"

#include <log4cplus/loggingmacros.h>

#include "p2scommand/P2SProtocol.h"
#include "p2scommand/P2SSocketIO.h"

namespace tarn {

bool P2SExchange::send(log4cplus::Logger& log, int fd, std::vector<uint8_t>& buffer,
                       uint32_t length, bool encrypt, const std::string& name, const char* protocol,
                       int timeout_ms, uint32_t& total) {
    // Reset first so that a caller reading `total` after a failure sees 0 rather than an older
    // count.
    total = 0;
    // The buffer's full size is offered as room for padding, so a command that encoded fine can
    // still be refused here once padded.
    switch (P2SMessage::seal(buffer.data(), length, static_cast<uint32_t>(buffer.size()), encrypt,
                             total)) {
        case P2SMessage::SealStatus::ok:
            break;
        case P2SMessage::SealStatus::too_long:
            LOG4CPLUS_ERROR(log, protocol << " command " << name << " of " << length
                                          << " bytes does not fit the send buffer of "
                                          << buffer.size() << " bytes once padded.");
            return false;
        case P2SMessage::SealStatus::encrypt_failed:
            LOG4CPLUS_WARN(log, "encrypt command " << name << " error.");
            return false;
    }
    const size_t sent =
        P2SSocketIO::send_all(fd, buffer.data(), total, P2SSocketIO::deadline_after(timeout_ms));
    // After a short send, part of the message may already be on the socket.
    if (sent < total) {
        LOG4CPLUS_WARN(
            log, "failed to send " << total << " bytes of " << protocol << " command " << name);
        return false;
    }
    return true;
}

bool P2SExchange::receive(log4cplus::Logger& log, int fd, const P2SMessage::Rules& rules,
                          const char* protocol, int timeout_ms, P2SMessage::Received& r) {
    // Each call starts its own deadline, so the header and body of one message share a single
    // time-out, while a send and the receive after it each get a full one.
    r = P2SMessage::receive(fd, rules, P2SSocketIO::deadline_after(timeout_ms));
    // Every status has a case and there is no default, so a status added to P2SMessage::Status
    // needs a case here as well.
    switch (r.status) {
        case P2SMessage::Status::ok:
            break;
        case P2SMessage::Status::header_failed:
            LOG4CPLUS_WARN(log, "failed to receive " << protocol << " command header, ret=" << r.ret
                                                     << ", errno=" << r.error);
            return false;
        case P2SMessage::Status::bad_version:
            LOG4CPLUS_WARN(log,
                           "invalid " << protocol << " protocol version: " << r.header.version);
            return false;
        case P2SMessage::Status::bad_length:
            LOG4CPLUS_WARN(
                log, "invalid " << protocol << " command body length: " << r.header.body_length);
            return false;
        case P2SMessage::Status::length_not_blocks:
            // The hub's own wording, whichever framing the message came in.
            LOG4CPLUS_WARN(log, "invalid p2s command body length: " << r.header.body_length
                                                                    << " for encrypted cmd.");
            return false;
        case P2SMessage::Status::body_failed:
            LOG4CPLUS_WARN(log, "failed to receive " << protocol << " command body, ret=" << r.ret
                                                     << ", errno=" << r.error);
            return false;
        case P2SMessage::Status::decrypt_failed:
            LOG4CPLUS_WARN(log, "decrypt command error.");
            return false;
    }
    // The header length is that of the ciphertext, while the body has already been cut to the
    // plaintext.
    if (r.encrypted) {
        LOG4CPLUS_DEBUG(log, "orginal body length is " << r.header.body_length
                                                       << ", decrypted body length is "
                                                       << r.body.size());
    }
    return true;
}

bool P2SExchange::read_name(log4cplus::Logger& log, ByteBuffer& in, size_t body_size,
                            std::string& name) {
    uint32_t name_length = 0;
    if (!in.read_u32(name_length)) {
        LOG4CPLUS_WARN(log, "p2s command body of " << body_size << " bytes has no command name.");
        return false;
    }
    // The checks run in order. A length of 0 or above 63 is refused outright. A length inside that
    // range but longer than the body is refused next, for example 20 with only 10 bytes left.
    if (name_length < 1 || name_length > kP2SMaxNameLength) {
        LOG4CPLUS_WARN(log, "invalid command name length: " << name_length);
        return false;
    }
    if (name_length > static_cast<uint32_t>(in.remaining())) {
        LOG4CPLUS_WARN(log, "command name length "
                                << name_length << " runs past the p2s command body of " << body_size
                                << " bytes.");
        return false;
    }
    // The remaining-bytes check above is what lets this read's result go unchecked.
    name.assign(name_length, '\0');
    in.read_bytes(name.data(), static_cast<int32_t>(name_length));
    return true;
}

bool P2SExchange::read_type_id(log4cplus::Logger& log, ByteBuffer& in, size_t body_size,
                               int& type_id) {
    uint16_t type_word = 0;
    // Skips the u32 tag and the u16 zero to reach the type id. Afterwards the cursor sits at the
    // parameters, at offset 8, which decode relies on.
    if (!in.skip(kP2STypeIdOffset) || !in.read_u16(type_word)) {
        LOG4CPLUS_WARN(log,
                       "p2s command body of " << body_size << " bytes has no command type id.");
        return false;
    }
    // Read as signed 16 bits: 0xFFFF gives -1, while 202 stays 202.
    type_id = static_cast<int16_t>(type_word);
    return true;
}

bool P2SExchange::decode(log4cplus::Logger& log, P2SCommand& command, const P2SMessage::Received& r,
                         ByteBuffer& in) {
    // Version and sequence come from the header, not the body, so they are set here before the
    // parameters are decoded.
    command.set_version(r.header.version);
    command.set_sequence(r.header.sequence);
    // The parameters run from the cursor to the end of the body, so the cursor must already be
    // past the name or the type id.
    if (!command.decode_parameters(in.current(), static_cast<uint32_t>(in.remaining()))) {
        LOG4CPLUS_WARN(log, "command '" << command.cmd_name() << "' decode_parameters() failed.");
        return false;
    }
    return true;
}

}  // namespace tarn
