#include "p2pcommand/P2PCommand.h"

#include <limits>
#include <random>

#include "common/ByteBuffer.h"
#include "common/Logging.h"
#include "p2pcommand/P2PCommandFactory.h"
#include "p2pcommand/P2PProtocol.h"

TARN_CLASS_LOGGER(P2PCommand)

namespace tarn {

namespace {

// The random words only disguise the header; any generator will do, but each thread needs
// its own state.
uint32_t random_word() {
    thread_local std::mt19937 generator{std::random_device{}()};
    // Kept below 2^31 - 257 so that adding the marker base never wraps into the version range.
    std::uniform_int_distribution<uint32_t> dist(0, 0x7FFFFFFFu - kTmpProtocolMarkerBase);
    return dist(generator);
}

}  // namespace

void P2PCommand::set_header(uint32_t version, uint32_t /*sequence*/) {
    m_version = version;
}

bool P2PCommand::get_sendfile_part(SendFilePart& /*part*/) const {
    return false;
}

std::string P2PCommand::to_string() const {
    return name();
}

uint32_t P2PCommand::p2p50_framing_length() const {
    return m_tmp_protocol ? kTmpHeaderLength : kP2P50HeaderLength + 1;
}

bool P2PCommand::write_p2p50_framing(ByteBuffer& out, uint32_t version, uint32_t total,
                                     uint32_t trailing_data) const {
    if (m_tmp_protocol) {
        // The tmp header's body length leaves out the id byte, which travels in the header.
        return out.write_u32(random_word() + kTmpProtocolMarkerBase) && out.write_u8(cmd_id()) &&
               out.write_u32(random_word()) && out.write_u32(version) &&
               out.write_u32(random_word()) &&
               out.write_u32(total - kTmpHeaderLength + trailing_data);
    }
    return out.write_u32(version) && out.write_u32(total - kP2P50HeaderLength + trailing_data) &&
           out.write_u8(cmd_id());
}

bool P2PCommand::open_parameters(const log4cplus::Logger& logger, const uint8_t* buffer,
                                 uint32_t length, const char* first_field, ByteBuffer& in) {
    if (buffer == nullptr || length > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        return underflow(logger, first_field);
    in.init(buffer, static_cast<int32_t>(length));
    return true;
}

bool P2PCommand::underflow(const log4cplus::Logger& logger, const char* field) {
    LOG4CPLUS_WARN(logger, "buffer underflow: " << field);
    return false;
}

bool P2PCommand::unsupported_decode() const {
    LOG4CPLUS_WARN(logger(), "?? command '" << name() << "' decode_parameters() called.");
    return false;
}

bool P2PCommand::unsupported_encode() const {
    LOG4CPLUS_WARN(logger(), "?? command '" << name() << "' encoded() called.");
    return false;
}

uint32_t P2PCommand::unsupported_encoded_length() const {
    LOG4CPLUS_WARN(logger(), "?? command '" << name() << "' encoded_length() called.");
    return 0;
}

void P2PCommandReleaser::operator()(P2PCommand* command) const {
    P2PCommandFactory::release_command(command);
}

}  // namespace tarn
