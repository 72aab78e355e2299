/*
 * Receiving side of the stat protocol. decode_header checks the 16-byte header, create(type_id)
 * maps a type id to an empty command, and the four-argument create ties the two together. It
 * checks the body length against the header, reads the u16 type id, copies version and time from
 * the header into the command, and lets the command decode the remaining bytes. Every failure
 * returns null after logging a warning.
 */
#include "statcommand/StatCommandFactory.h"

#include "common/ByteBuffer.h"
#include "common/Logging.h"
#include "statcommand/StatCmdFileStat.h"
#include "statcommand/StatCmdServerTraffic.h"

TARN_CLASS_LOGGER(StatCommandFactory)

namespace tarn {

bool StatCommandFactory::decode_header(const void* data, int32_t length,
                                       StatCommandHeader& header) {
    if (data == nullptr || length < static_cast<int32_t>(StatCommand::kHeaderLength)) {
        LOG4CPLUS_WARN(logger(), "stat command header needs " << StatCommand::kHeaderLength
                                                              << " bytes, got " << length);
        return false;
    }
    ByteBuffer in(data, length);
    StatCommandHeader h;
    // These reads are not checked because the length test above guarantees 16 bytes.
    in.read_u32(h.version);
    in.read_u32(h.magic);
    in.read_u32(h.time);
    in.read_u32(h.body_length);
    if (h.magic != StatCommand::kMagic) {
        LOG4CPLUS_WARN(logger(), "invalid stat command magic: " << h.magic);
        return false;
    }
    // The lower bound of 2 leaves room for the u16 type id; the upper bound is 32768 - 16 = 32752.
    if (h.body_length < 2 || h.body_length > kMaxBodyLength) {
        LOG4CPLUS_WARN(logger(), "invalid stat command body length: " << h.body_length);
        return false;
    }
    header = h;
    return true;
}

std::unique_ptr<StatCommand> StatCommandFactory::create(uint16_t type_id) {
    switch (type_id) {
        case StatCmdServerTraffic::kTypeId:
            return std::make_unique<StatCmdServerTraffic>();
        case StatCmdFileStat::kTypeId:
            return std::make_unique<StatCmdFileStat>();
        default:
            return nullptr;
    }
}

std::unique_ptr<StatCommand> StatCommandFactory::create(const void* header, int32_t header_length,
                                                        const void* body, int32_t body_length) {
    StatCommandHeader h;
    if (!decode_header(header, header_length, h))
        return nullptr;
    // The body must be exactly as long as the header announced; a longer or shorter body is
    // refused.
    if (body == nullptr || body_length < 0 || h.body_length != static_cast<uint32_t>(body_length)) {
        LOG4CPLUS_WARN(logger(), "stat command header announces "
                                     << h.body_length << " body bytes, got " << body_length);
        return nullptr;
    }
    ByteBuffer in(body, body_length);
    // Because the body length is at least 2, this read always finds a whole type id.
    const uint16_t type_id = in.read_u16();
    std::unique_ptr<StatCommand> command = create(type_id);
    if (!command) {
        LOG4CPLUS_WARN(logger(), "unknown stat command type id: " << type_id);
        return nullptr;
    }
    // The header's version and time replace the defaults set by the constructor; the version is
    // carried along but not checked.
    command->set_version(h.version);
    command->set_time(h.time);
    // The command sees only the bytes after the type id.
    if (!command->decode(in.current(), static_cast<uint32_t>(in.remaining()))) {
        LOG4CPLUS_WARN(logger(), "failed to decode stat command " << command->name());
        return nullptr;
    }
    return command;
}

}  // namespace tarn
