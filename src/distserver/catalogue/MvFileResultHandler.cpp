/*
 * Applies a file mover's result to the catalogue on the main thread. On success it builds a
 * SeedFileInfo for the destination, removes a catalogue record that has the same size and CID and
 * still points at the source, adds the new record and announces it when the settings give an
 * announce_published_file callback. Success or failure, the source's index file and ".cfg" file
 * are then removed.
 */
#include "distserver/catalogue/MvFileResultHandler.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/Logging.h"
#include "distserver/catalogue/FileUtil.h"
#include "distserver/catalogue/MvFileResultEx.h"
#include "distserver/catalogue/SeedFileList.h"

TARN_CLASS_LOGGER(MvFileResultHandler)

namespace tarn {

namespace {

void remove_if_there(const std::string& path) {
    // ENOENT is not an error, so side files that were never made, or were already removed, pass
    // quietly.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        LOG4CPLUS_WARN(logger(), "remove file '" << path << "' failed, errno=" << errno);
    }
}

}  // namespace

MvFileResultHandler::MvFileResultHandler(SeedFileList& catalogue) : m_catalogue(catalogue) {}

void MvFileResultHandler::remove_side_files(const std::string& system_file_path,
                                            const std::string& path) {
    remove_if_there(FileUtil::side_file_path(system_file_path, path, ".idx"));
    // The ".cfg" file lies beside the seed file itself, not in the system file directory.
    remove_if_there(path + ".cfg");
}

void MvFileResultHandler::handle_mvfile_result(const MvFileResultEx& result) {
    if (result.m_result == 0) {
        ContentId cid{};
        ContentId gcid{};
        // Copying exactly 20 bytes relies on decode_pipe_record having already refused identifiers
        // of any other length.
        std::memcpy(cid.data(), result.m_cid.data(), kIdSize);
        std::memcpy(gcid.data(), result.m_gcid.data(), kIdSize);
        auto record = std::make_unique<SeedFileInfo>("666", result.m_destination,
                                                     result.m_file_size, cid.data(), gcid.data(),
                                                     false, m_catalogue.settings_ptr());
        // Taken before the move, because record is empty afterwards; it is read only when
        // add_seedfile reports success.
        const SeedFileInfo* added = record.get();
        const CatalogueSettings& settings = m_catalogue.settings();
        // A pass, or the start that took the move up again, catalogued the file where it was:
        // that record leaves with the file, or the moved file would count as its repeat.
        const int before = m_catalogue.find_by_cid(result.m_file_size, cid.data());
        // The null check covers the case where no record matches the size and CID.
        const SeedFileInfo* held = m_catalogue.at(before);
        // A record for the same content at any other path stays; only the record at the source
        // path is removed.
        if (held != nullptr && held->m_path == result.m_source)
            m_catalogue.remove_seedfile(before);
        if (m_catalogue.add_seedfile(std::move(record), true) && settings.announce_published_file)
            settings.announce_published_file(*added);
        LOG4CPLUS_INFO(logger(), "handle_mvfile_result succ mvfile");
    } else {
        LOG4CPLUS_WARN(logger(), "handle_mvfile_result but resault = " << result.m_result);
    }
    // Runs after a failure too, so a failed move also loses its index and ".cfg" files while the
    // file itself stays.
    remove_side_files(m_catalogue.settings().system_file_path, result.m_source);
}

}  // namespace tarn
