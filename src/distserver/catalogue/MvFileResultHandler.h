#pragma once
// The main thread's half of a file move: applies the mover's result record to the catalogue.
#include <string>

namespace tarn {

class SeedFileList;
struct MvFileResultEx;

class MvFileResultHandler {
public:
    explicit MvFileResultHandler(SeedFileList& catalogue);

    // A moved file joins the catalogue and is announced as published (through the catalogue
    // settings' announce_published_file); after a failure the source stays where it is (a move that
    // failed for lack of space must not cost the file). Either way the source's index file (in the
    // system file directory) and its ".cfg" file go.
    void handle_mvfile_result(const MvFileResultEx& result);

    // Removes the side files a delivered file leaves behind: its index file in the system file
    // directory and "<path>.cfg" beside it. Files that do not exist are fine.
    static void remove_side_files(const std::string& system_file_path, const std::string& path);

private:
    SeedFileList& m_catalogue;
};

}  // namespace tarn
