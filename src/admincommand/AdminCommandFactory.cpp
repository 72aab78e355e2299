/*
 * Maps type ids to command classes and turns one received frame into a decoded command.
 * decode_command parses the header, checks the version, and reads the little-endian type id from
 * the body's first two bytes. It then asks create for an empty object, copies the header time into
 * it and hands the rest of the body to that command's decode. Any failure is logged and yields
 * null, so a caller gets either a fully decoded command or nothing.
 */
#include "admincommand/AdminCommandFactory.h"

#include "admincommand/AdminCmdDeleteFiles.h"
#include "admincommand/AdminCmdModifyFileStatus.h"
#include "admincommand/AdminCmdModifyResp.h"
#include "admincommand/AdminCmdPubDelFile.h"
#include "admincommand/AdminCmdQueryFileList.h"
#include "admincommand/AdminCmdQueryListResp.h"
#include "admincommand/AdminCmdReportPartFile.h"
#include "admincommand/AdminCmdReportPartFileResp.h"
#include "admincommand/AdminCmdRequestStorageFile.h"
#include "admincommand/AdminCmdSendSeedFileList.h"
#include "admincommand/AdminCmdSendStorageFile.h"
#include "admincommand/AdminCmdStorageDelFile.h"
#include "admincommand/AdminCmdStorageFileResp.h"
#include "admincommand/AdminCmdTransferFileRsp.h"
#include "admincommand/AdminFrameHeader.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(AdminCommandFactory)

namespace tarn {

// Each known id gets a fresh object owned by the returned pointer; an unknown id is logged and
// gives null.
AdminCommandPtr AdminCommandFactory::create(uint16_t type_id) {
    switch (type_id) {
        case kAdminQueryList:
            return AdminCommandPtr(new AdminCmdQueryFileList);
        case kAdminQueryListResp:
            return AdminCommandPtr(new AdminCmdQueryListResp);
        case kAdminModifyStatus:
            return AdminCommandPtr(new AdminCmdModifyFileStatus);
        case kAdminModifyStatusResp:
            // The modify-status and delete-files answers share one class; the label and type id
            // passed in are the only difference between them.
            return AdminCommandPtr(new AdminCmdModifyResp("MODIFYSTATUS_RESP", type_id));
        case kAdminDeleteFiles:
            return AdminCommandPtr(new AdminCmdDeleteFiles);
        case kAdminDeleteFilesResp:
            return AdminCommandPtr(new AdminCmdModifyResp("DELETEFILES_RESP", type_id));
        case kAdminReportPartFile:
            return AdminCommandPtr(new AdminCmdReportPartFile);
        case kAdminReportPartFileResp:
            return AdminCommandPtr(new AdminCmdReportPartFileResp);
        case kAdminRequestStorageFile:
            return AdminCommandPtr(new AdminCmdRequestStorageFile);
        case kAdminSendStorageFile:
            return AdminCommandPtr(new AdminCmdSendStorageFile);
        case kAdminSendSeedFileList:
            return AdminCommandPtr(new AdminCmdSendSeedFileList);
        case kAdminPubDelFile:
            return AdminCommandPtr(new AdminCmdPubDelFile);
        case kAdminStorageDelFile:
            return AdminCommandPtr(new AdminCmdStorageDelFile);
        case kAdminStorageFileResp:
            return AdminCommandPtr(new AdminCmdStorageFileResp);
        case kAdminTransferFileRsp:
            return AdminCommandPtr(new AdminCmdTransferFileRsp);
        default:
            LOG4CPLUS_WARN(logger(), "unexpected cmd typeid: " << type_id);
            return nullptr;
    }
}

AdminCommandPtr AdminCommandFactory::decode_command(const void* header, int32_t header_length,
                                                    const void* body, int32_t body_length) {
    AdminFrameHeader frame;
    // parse needs at least 16 header bytes. This function checks only the version; the receive
    // path in AdminCommandIo runs AdminFrameHeader::check on magic and body length before calling
    // it.
    if (header == nullptr || body == nullptr || header_length < 1 || body_length < 1 ||
        !frame.parse(header, static_cast<uint32_t>(header_length))) {
        LOG4CPLUS_WARN(logger(), "invalid arguments to decode an admin command: header length "
                                     << header_length << ", body length " << body_length);
        return nullptr;
    }
    if (frame.version != kAdminProtocolVersion) {
        LOG4CPLUS_WARN(logger(), "invalid admin protocol version: " << frame.version);
        return nullptr;
    }
    // A 1-byte body passes the argument check above but cannot hold the 2-byte type id.
    if (body_length < static_cast<int32_t>(kAdminTypeIdLength)) {
        LOG4CPLUS_WARN(logger(),
                       "admin command body of " << body_length << " bytes holds no type id");
        return nullptr;
    }
    const auto* bytes = static_cast<const uint8_t*>(body);
    // The type id is little-endian: bytes 0xDF, 0x00 give 223, which create turns into
    // AdminCmdSendSeedFileList.
    const uint16_t type_id = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    AdminCommandPtr command = create(type_id);
    if (!command) {
        LOG4CPLUS_WARN(logger(), "can not create admin command by typeid");
        return nullptr;
    }
    LOG4CPLUS_DEBUG(logger(), "successfully create admin command '" << command->name() << "'.");
    // The header's time replaces the stamp the constructor took from the local clock, so the
    // command carries the sender's time.
    command->set_time(frame.time);
    // decode sees only the fields after the type id; a 6-byte body hands it 4 bytes.
    if (!command->decode(bytes + kAdminTypeIdLength,
                         static_cast<uint32_t>(body_length) - kAdminTypeIdLength)) {
        LOG4CPLUS_WARN(logger(),
                       "failed to decode parameters of admin command '" << command->name() << "'");
        return nullptr;
    }
    LOG4CPLUS_DEBUG(logger(), "successfully create admin command and content is '"
                                  << command->describe() << "'.");
    return command;
}

}  // namespace tarn
