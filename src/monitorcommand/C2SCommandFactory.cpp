/*
 * Builds commands from received bodies. The first two bytes give the type id, little-endian;
 * create maps that id to an empty command object, and the remaining bytes go to that command's
 * decode. Each failure logs a warning and yields null, so a caller needs only to test the pointer.
 */
#include "monitorcommand/C2SCommandFactory.h"

#include "common/Logging.h"
#include "monitorcommand/GetScanRate.h"
#include "monitorcommand/GetScanRateResp.h"
#include "monitorcommand/ScanDir.h"
#include "monitorcommand/ScanDirResp.h"

TARN_CLASS_LOGGER(C2SCommandFactory)

namespace tarn {

// Requests and their answers are both listed, so one factory serves the server and the client; any
// id not listed yields null, and a new command type needs a case here.
C2SCommandPtr C2SCommandFactory::create(uint16_t type_id) {
    switch (type_id) {
        case ScanDir::kTypeId:
            return std::make_unique<ScanDir>();
        case ScanDirResp::kTypeId:
            return std::make_unique<ScanDirResp>();
        case GetScanRate::kTypeId:
            return std::make_unique<GetScanRate>();
        case GetScanRateResp::kTypeId:
            return std::make_unique<GetScanRateResp>();
        default:
            return nullptr;
    }
}

C2SCommandPtr C2SCommandFactory::decode_command(const void* body, int32_t length) {
    // A body of one byte cannot hold the two-byte type id; it is refused rather than read past.
    if (body == nullptr || length < static_cast<int32_t>(C2SCommand::kTypeIdLength)) {
        LOG4CPLUS_WARN(logger(), "c2s command body too short for a type id, length=" << length);
        return nullptr;
    }
    const auto* bytes = static_cast<const uint8_t*>(body);
    // For example, the bytes 0x7D 0x00 give 125, GET_SCAN_RATE.
    const uint16_t type_id = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    C2SCommandPtr command = create(type_id);
    if (!command) {
        LOG4CPLUS_WARN(logger(), "unexpected cmd typeid: " << type_id);
        return nullptr;
    }
    LOG4CPLUS_DEBUG(logger(), "successfully create c2s command '" << command->name() << "'.");
    // The fields start after the type id. The length is at least 2 here, so the subtraction cannot
    // wrap, and a body of exactly 2 bytes gives decode a length of 0.
    if (!command->decode(bytes + C2SCommand::kTypeIdLength,
                         static_cast<uint32_t>(length) - C2SCommand::kTypeIdLength)) {
        LOG4CPLUS_WARN(logger(),
                       "failed to decode parameters of admin command '" << command->name() << "'");
        return nullptr;
    }
    LOG4CPLUS_DEBUG(logger(), "successfully create c2s command and content is '"
                                  << command->describe() << "'.");
    return command;
}

}  // namespace tarn
