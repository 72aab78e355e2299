#pragma once
// The main thread's half of a file move: applies the mover's result record to the catalogue.
#include <cstdint>
#include <functional>
#include <string>

#include "distserver/catalogue/SeedFileInfo.h"

namespace tarn {

class SeedFileList;
struct MvFileResultEx;

// Announces a complete file that joined the catalogue to the hub reporting: size, CID, GCID.
using FileAnnouncer =
    std::function<void(uint64_t size, const ContentId& cid, const ContentId& gcid)>;

class MvFileResultHandler {
public:
    // `announce` may be empty: nothing is announced.
    MvFileResultHandler(SeedFileList& catalogue, FileAnnouncer announce);

    // A moved file joins the catalogue and is announced; after a failure the source stays where
    // it is (a move that failed for lack of space must not cost the file). Either way the
    // source's index file (in the system file directory) and its ".cfg" file go.
    void handle_mvfile_result(const MvFileResultEx& result);

    // Removes the side files a delivered file leaves behind: its index file in the system file
    // directory and "<path>.cfg" beside it. Files that do not exist are fine.
    static void remove_side_files(const std::string& system_file_path, const std::string& path);

private:
    SeedFileList& m_catalogue;
    FileAnnouncer m_announce;
};

}  // namespace tarn
