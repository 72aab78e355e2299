/*
 * Builds command objects from a received header and body. create() reads the version word and
 * picks a path. The p2p40 path reads a second header word as the sequence, then a named command,
 * of which only GET is accepted. The p2p50 path uses the first body byte as an id to pick the
 * class. Both set the header and let the command parse its parameters. Each failure is logged and
 * yields null. The two negligible commands come from shared instances, which release_command()
 * skips.
 */
#include "p2pcommand/P2PCommandFactory.h"

#include <cstring>
#include <string>

#include "common/ByteBuffer.h"
#include "common/Logging.h"
#include "p2pcommand/P2PCommandCancel.h"
#include "p2pcommand/P2PCommandGet.h"
#include "p2pcommand/P2PCommandHandShake.h"
#include "p2pcommand/P2PCommandInterested.h"
#include "p2pcommand/P2PCommandInterestedResp.h"
#include "p2pcommand/P2PCommandNegligible.h"
#include "p2pcommand/P2PCommandRequest.h"
#include "p2pcommand/P2PProtocol.h"

TARN_CLASS_LOGGER(P2PCommandFactory)

namespace tarn {

namespace {

P2PCommandPtr create_p2p40(uint32_t version, uint32_t sequence, const uint8_t* body,
                           int32_t body_length) {
    ByteBuffer in(body, body_length);
    uint32_t name_length = 0;
    if (!in.read_u32(name_length)) {
        LOG4CPLUS_WARN(logger(), "!! cmd body remain length is "
                                     << body_length << ", but cmd-name length needs 4 bytes");
        return nullptr;
    }
    // A zero or over-long name length is rejected before it is compared with the bytes that
    // remain.
    if (name_length < 1 || name_length > P2PCommandFactory::kMaxCommandNameLength) {
        LOG4CPLUS_WARN(logger(), "!! invalid cmd-name length: " << name_length);
        return nullptr;
    }
    if (name_length > static_cast<uint32_t>(in.remaining())) {
        LOG4CPLUS_WARN(logger(), "!! cmd body remain length is "
                                     << in.remaining() << ", but cmd-name required length is "
                                     << name_length);
        return nullptr;
    }
    // Compared as a C string, as the peers write it: some include the terminator in the count.
    std::string name(reinterpret_cast<const char*>(in.current()),
                     strnlen(reinterpret_cast<const char*>(in.current()), name_length));
    // Parameters start after the full counted name whatever strnlen found: a count of 4 for "GET"
    // plus its terminator skips all 4 bytes.
    const uint8_t* params = in.current() + name_length;
    const int32_t params_length = in.remaining() - static_cast<int32_t>(name_length);

    if (name != "GET") {
        LOG4CPLUS_WARN(logger(), "!! invalid p2p40 command '" << name << "' received.");
        return nullptr;
    }
    P2PCommandPtr command(new P2PCommandGet);
    // p2p40 commands keep this sequence through set_header().
    command->set_header(version, sequence);
    if (!command->decode_parameters(params, static_cast<uint32_t>(params_length))) {
        LOG4CPLUS_WARN(logger(), "!! failed to decode p2p40 command '" << name << "'.");
        return nullptr;
    }
    return command;
}

P2PCommandPtr create_p2p50(uint32_t version, const uint8_t* body, int32_t body_length) {
    // create() has checked that body_length is at least 1, so the id byte exists; the parameters
    // are the rest, possibly empty.
    const uint8_t id = body[0];
    P2PCommandPtr command;
    switch (id) {
        case P2PCommandHandShake::kId:
            command.reset(new P2PCommandHandShake);
            break;
        case P2PCommandInterested::kId:
            command.reset(new P2PCommandInterested);
            break;
        case P2PCommandInterestedResp::kId:
            command.reset(new P2PCommandInterestedResp);
            break;
        case P2PCommandNegligible::kNotInterestedId:
            // These are shared instances rather than new objects; release_command() recognises
            // them and never deletes them.
            command.reset(P2PCommandNegligible::not_interested());
            break;
        case P2PCommandNegligible::kKeepAliveId:
            command.reset(P2PCommandNegligible::keep_alive());
            break;
        case P2PCommandRequest::kId:
            command.reset(new P2PCommandRequest);
            break;
        case P2PCommandCancel::kId:
            // A fresh object rather than a shared one: the session answers it later with the
            // version it carried, which another session's CANCEL must not overwrite.
            command.reset(new P2PCommandCancel);
            break;
        default:
            LOG4CPLUS_WARN(logger(), "!! invalid p2p50 command id: " << static_cast<unsigned>(id));
            return nullptr;
    }
    // p2p50 carries no sequence, so the fixed no-sequence value is passed.
    command->set_header(version, P2PCommandFactory::kNoSequence);
    if (!command->decode_parameters(body + 1, static_cast<uint32_t>(body_length - 1))) {
        LOG4CPLUS_WARN(logger(), "!! failed to decode p2p50 command '" << command->name() << "'.");
        return nullptr;
    }
    return command;
}

}  // namespace

P2PCommandPtr P2PCommandFactory::create(const void* header, int32_t header_length, const void* body,
                                        int32_t body_length) {
    // Both paths need at least one body byte: the p2p50 id byte, or the start of the p2p40 name
    // length.
    if (header == nullptr || body == nullptr || header_length < 1 || body_length < 1) {
        LOG4CPLUS_WARN(logger(), "!! empty command header or body, header length="
                                     << header_length << ", body length=" << body_length);
        return nullptr;
    }
    // The first header word is the version that selects the family; only a p2p40 version needs a
    // second word.
    ByteBuffer words(header, header_length);
    uint32_t version = 0;
    if (!words.read_u32(version)) {
        LOG4CPLUS_WARN(logger(), "!! command header too short: " << header_length);
        return nullptr;
    }
    const auto* bytes = static_cast<const uint8_t*>(body);
    if (is_p2p40_version(version)) {
        uint32_t sequence = 0;
        if (!words.read_u32(sequence)) {
            LOG4CPLUS_WARN(logger(), "!! command header too short: " << header_length);
            return nullptr;
        }
        return create_p2p40(version, sequence, bytes, body_length);
    }
    if (is_p2p50_version(version))
        return create_p2p50(version, bytes, body_length);
    LOG4CPLUS_WARN(logger(), "!! invalid protocol version: " << version);
    return nullptr;
}

void P2PCommandFactory::release_command(P2PCommand* command) {
    // Null and the shared negligible instances are left alone; any other command is deleted.
    if (command == nullptr || P2PCommandNegligible::is_shared(command))
        return;
    delete command;
}

}  // namespace tarn
