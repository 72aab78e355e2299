/*
 * Checks FileListUpdater, which scans the configured film directories and sorts files into seeds
 * and candidates according to each directory's distfiles.conf. It then writes the last-loaded
 * listing and seedfiles.dat and passes both lists on through a writer as a 20-byte record. The
 * fixture supplies that writer: it decodes each record and takes ownership of the lists it names,
 * so the tests can inspect them. The tests cover scan requests and the worker thread's interval
 * and stop, and the cleaning step that takes old listed files from del_cidinfo.dat once the
 * catalogue is over a threshold and logs each choice to del_file.dat. They also cover nopub
 * marking and the refusal of dat files that are not ordinary files.
 */
#include "distserver/catalogue/FileListUpdater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/DynamicConfiguration.h"
#include "common/FileInfo.h"
#include "common/LocalTime.h"
#include "common/Text.h"
#include "common/scanstat.h"
#include "distserver/catalogue/FileListUpdateResult.h"
#include "distserver/catalogue/FileUtil.h"
#include "distserver/catalogue/SeedFileList.h"
#include "support/CatalogueTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using namespace tarn;

namespace {

constexpr uint64_t kSize = 300000;

// Sets both access and modification time to t seconds, which is how the cleaning tests age files
// against the test clock: 13 hours old is chosen, 11 hours old is not.
void set_mtime(const std::string& path, int64_t t) {
    struct utimbuf times;
    times.actime = static_cast<time_t>(t);
    times.modtime = static_cast<time_t>(t);
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

class FileListUpdaterTest : public ::testing::Test {
protected:
    // The root conf marks the catalogue active; films/ is the scanned directory, dat/ holds the
    // cleaning and status lists, and stat/ receives the last-loaded listing.
    FileListUpdaterTest() {
        dyn = std::make_unique<DynamicConfiguration>(
            dir.write("conf/distfiles.conf", "distfiles.pub.active=1\n"));
        catalogue->dyna_conf = dyn.get();
        catalogue->system_file_path = dir.path() + "/sysfile/";
        catalogue->seedfile_list_sheet = dir.path() + "/conf/seedfilelist";
        films = dir.path() + "/films/";
        catalogue->seedfile_dir_list = films;
        std::filesystem::create_directories(dir.path() + "/dat");
        std::filesystem::create_directories(dir.path() + "/stat");
        settings.dat_dir = dir.path() + "/dat/";
        settings.last_loaded_file = dir.path() + "/stat/last_loaded_seedfiles";
    }

    // Creates a sparse file of the given size under films/ and returns its path.
    std::string film(const std::string& name, uint64_t size = kSize) {
        return test::make_sparse_file(films + name, size, name);
    }

    // An updater whose records are taken over by this test, as the main thread would.
    std::unique_ptr<FileListUpdater> make_updater() {
        // The writer decodes the record, takes both lists it names (freeing the previous pass's
        // lists), and reports the whole length as written, or -1 when refuse_pipe is set so the
        // write counts as failed.
        return std::make_unique<FileListUpdater>(
            settings, catalogue, progress, [this](const void* data, size_t length) -> int64_t {
                const std::string record(static_cast<const char*>(data), length);
                FileListUpdateResult r;
                EXPECT_EQ(record.size(), kFileListUpdateResultSize);
                EXPECT_TRUE(decode_pipe_record(reinterpret_cast<const uint8_t*>(record.data()),
                                               record.size(), r));
                // Once start() is used the writer runs on the updater's thread, so the handed
                // lists and the count change only under this lock.
                std::lock_guard<std::mutex> guard(handed_lock);
                handed_seeds.reset(reinterpret_cast<SeedFileList*>(r.m_seed_file_list));
                handed_candidates.reset(reinterpret_cast<SeedFileList*>(r.m_candidate_list));
                ++handovers;
                return refuse_pipe ? -1 : static_cast<int64_t>(record.size());
            });
    }

    int handover_count() {
        std::lock_guard<std::mutex> guard(handed_lock);
        return handovers;
    }

    // What del_file.dat gets for one choice: its marker, then the line earlier versions wrote.
    std::string chosen_lines(const std::string& path) {
        // del_line is CIDHEX-SIZE and hex holds no dash, so the first dash splits CID from size;
        // the marker puts a space there, and the second line puts the clock's time and a dash in
        // front of the whole line.
        const std::string line = del_line(path);
        const size_t dash = line.find('-');
        return "#cleaning choice " + line.substr(0, dash) + " " + line.substr(dash + 1) + "\n" +
               time_string(static_cast<time_t>(clock.now)) + "-" + line + "\n";
    }

    // Computes the file's 20-byte CID from disk and returns 40 hex characters, a dash and the size
    // in bytes, the form the removal list uses.
    std::string del_line(const std::string& path) {
        const uint64_t size = file_size(path);
        uint8_t cid[20];
        uint32_t len = sizeof cid;
        EXPECT_EQ(FileUtil::calc_cid(path, cid, &len), 0);
        return hex_encode(cid, sizeof cid) + "-" + std::to_string(size);
    }

    test::TempDir dir;
    std::string films;
    std::unique_ptr<DynamicConfiguration> dyn;
    test::TestClock clock;
    std::shared_ptr<CatalogueSettings> catalogue = test::make_settings(clock);
    FileListUpdaterSettings settings;
    scanstat progress;

    std::mutex handed_lock;
    std::unique_ptr<SeedFileList> handed_seeds, handed_candidates;
    int handovers = 0;
    bool refuse_pipe = false;
};

TEST_F(FileListUpdaterTest, PassHandsBothListsOverAndWritesTheStatusFiles) {
    const std::string a = film("a.rmvb");
    film("b.wmv", kSize + 1);
    dir.write("films/inactive/distfiles.conf", "distfiles.pub.active=0\n");
    const std::string c = film("inactive/c.rm");
    auto updater = make_updater();

    ASSERT_TRUE(updater->run_pass());
    ASSERT_TRUE(handed_seeds && handed_candidates);
    EXPECT_EQ(handed_seeds->size(), 2);
    ASSERT_EQ(handed_candidates->size(), 1);
    EXPECT_EQ(handed_candidates->at(0)->m_path, c);
    EXPECT_EQ(progress.get_scan_stat().stat, 3);

    const SeedFileInfo& first = *handed_seeds->at(0);
    EXPECT_EQ(first.m_path, a);
    const std::string last = test::read_whole_file(settings.last_loaded_file);
    EXPECT_EQ(last.find(first.m_cid_hex + ", 300000, " + a + "\n"), 0u) << last;
    // The separator is 60 characters, from the first newline to the last, so the candidate lines
    // begin right after it.
    const size_t separator =
        last.find("\n\n========================================================\n\n");
    ASSERT_NE(separator, std::string::npos);
    EXPECT_EQ(last.substr(separator + 60),
              handed_candidates->at(0)->m_cid_hex + ", 300000, " + c + "\n");

    const std::string dat = test::read_whole_file(settings.dat_dir + "seedfiles.dat");
    // seedfiles.dat joins its fields with {|}: 666, then the CID, GCID, path and size of the first
    // seed.
    EXPECT_EQ(dat.find("666{|}" + first.m_cid_hex + "{|}" + first.gcid_hex() + "{|}" + a +
                       "{|}300000{|}"),
              0u)
        << dat;
}

// With the write refused, run_pass returns false and logs the short write, and the lists stay with
// the updater.
TEST_F(FileListUpdaterTest, ListsThatCannotBeSentStayWithTheUpdater) {
    film("a.rmvb");
    refuse_pipe = true;
    auto updater = make_updater();
    test::LogCapture log("FileListUpdater");
    EXPECT_FALSE(updater->run_pass());
    EXPECT_TRUE(log.contains("try to write 20 bytes to notify pipe, but only 0 bytes written!"));
    // The test's writer took the addresses: giving them back avoids freeing the lists twice.
    (void)handed_seeds.release();
    (void)handed_candidates.release();
}

// request_scan returns false while no thread runs, yet still updates the directory list: an empty
// or blank string keeps films/, any other string replaces it.
TEST_F(FileListUpdaterTest, ScanRequestKeepsTheDirectoriesUnlessItNamesOthers) {
    auto updater = make_updater();
    // Not running: nobody would take the request.
    EXPECT_FALSE(updater->request_scan(""));
    EXPECT_EQ(updater->dir_list(), films);
    updater->request_scan("   ");
    EXPECT_EQ(updater->dir_list(), films);
    updater->request_scan("/other;/more");
    EXPECT_EQ(updater->dir_list(), "/other;/more");
}

TEST_F(FileListUpdaterTest, ScanRequestStartsAPassAtOnceAndStopEndsTheWait) {
    film("a.rmvb");
    settings.interval_seconds = 3600;
    auto updater = make_updater();
    ASSERT_TRUE(updater->start());
    EXPECT_TRUE(updater->request_scan(films));
    // Waits up to 20 s; with a 3600 s interval only the scan request can start a pass this soon.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (handover_count() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(handover_count(), 1);
    // request_stop ends the wait for the next interval, so join returns without the hour passing
    // and the progress state is back to 0.
    updater->request_stop();
    updater->join();
    EXPECT_FALSE(updater->is_running());
    EXPECT_EQ(progress.get_scan_stat().stat, 0);
}

// With interval 0 the thread logs and ends at once, clearing a progress state of 3 to 0; scan
// requests then return false and no list is handed over.
TEST_F(FileListUpdaterTest, IntervalOfZeroLeavesTheUpdaterIdle) {
    film("a.rmvb");
    settings.interval_seconds = 0;
    auto updater = make_updater();
    progress.set_scan_stat(3);
    test::LogCapture log("FileListUpdater");
    ASSERT_TRUE(updater->start());
    updater->join();
    EXPECT_EQ(progress.get_scan_stat().stat, 0);
    EXPECT_FALSE(updater->request_scan());
    EXPECT_TRUE(log.contains("filelist update interval is 0, so update handler will not run!"));
    EXPECT_EQ(handover_count(), 0);
}

// The total of 300000 bytes is under the threshold of 300001, so nothing is chosen even though a
// is 100 hours old and listed: the removal list stays and del_file.dat is never created.
TEST_F(FileListUpdaterTest, CleaningBelowTheThresholdLeavesTheRemovalListAlone) {
    const std::string a = film("a.rmvb");
    set_mtime(a, clock.now - 100 * 3600);
    const std::string listed = del_line(a) + "\n";
    dir.write("dat/del_cidinfo.dat", listed);
    settings.clean_enabled = true;
    settings.clean_threshold_bytes = kSize + 1;
    auto updater = make_updater();
    test::LogCapture log("FileListUpdater");
    ASSERT_TRUE(updater->run_pass());
    EXPECT_TRUE(
        log.contains("seedfile total size is 300000, and clean threshold size is 300001, "
                     "so no files be removed."));
    EXPECT_EQ(test::read_whole_file(settings.dat_dir + "del_cidinfo.dat"), listed);
    EXPECT_FALSE(file_exists(settings.dat_dir + "del_file.dat"));
    EXPECT_EQ(handed_seeds->size(), 1);
    EXPECT_TRUE(handed_seeds->at(0)->m_in_service);
}

TEST_F(FileListUpdaterTest, CleaningChoosesOldListedFilesUntilTheExcessIsCovered) {
    // Files in catalogue order: a (smallest) first.
    const std::string a = film("a.rmvb", kSize);
    const std::string b = film("b.rmvb", kSize + 1);
    const std::string young = film("young.rmvb", kSize + 2);
    const std::string d = film("d.rmvb", kSize + 3);
    film("unlisted.rmvb", kSize + 4);
    for (const std::string& p : {a, b, d})
        set_mtime(p, clock.now - 13 * 3600);
    set_mtime(young, clock.now - 11 * 3600);
    // Well-formed but matching no catalogued file, so it stays in the removal list.
    const std::string not_catalogued = std::string(40, 'A') + "-12345";
    // The malformed short-1 is dropped, young is too new to choose, and a, b and d are tried in
    // this order.
    const std::string listed = "short-1\n" + del_line(young) + "\n" + not_catalogued + "\n" +
                               del_line(a) + "\n" + del_line(b) + "\n" + del_line(d) + "\n";
    dir.write("dat/del_cidinfo.dat", listed);
    settings.clean_enabled = true;
    // Over by two files' worth: a and b are enough, d stays listed.
    const uint64_t total = 5 * kSize + 10;
    settings.clean_threshold_bytes = total - (2 * kSize);
    settings.has_pub_servers = false;
    auto updater = make_updater();
    ASSERT_TRUE(updater->run_pass());

    EXPECT_EQ(test::read_whole_file(settings.dat_dir + "del_cidinfo.dat"),
              del_line(young) + "\n" + not_catalogued + "\n" + del_line(d) + "\n");
    EXPECT_EQ(test::read_whole_file(settings.dat_dir + "del_file.dat"),
              chosen_lines(a) + chosen_lines(b));
    // Without a publication server the chosen files stay, out of service.
    ASSERT_EQ(handed_seeds->size(), 5);
    std::vector<std::string> out_of_service;
    for (int i = 0; i < handed_seeds->size(); ++i) {
        if (!handed_seeds->at(i)->m_in_service)
            out_of_service.push_back(handed_seeds->at(i)->m_path);
    }
    EXPECT_EQ(out_of_service, (std::vector<std::string>{a, b}));
    // Files out of service are left out of seedfiles.dat.
    EXPECT_EQ(test::read_whole_file(settings.dat_dir + "seedfiles.dat").find(a), std::string::npos);

    // A second pass with a publication server: the files chosen before leave the list, and
    // with them set aside the excess is covered, so d is not chosen.
    settings.has_pub_servers = true;
    const std::string relisted = del_line(a) + "\n" + del_line(d) + "\n";
    dir.write("dat/del_cidinfo.dat", relisted);
    auto second = make_updater();
    // Without a and b the total is 3*kSize+9, one byte under the threshold of 3*kSize+10, so
    // nothing more has to be chosen.
    ASSERT_TRUE(second->run_pass());
    // Nothing new is chosen, so the removal list and del_file.dat stay exactly as they were.
    EXPECT_EQ(test::read_whole_file(settings.dat_dir + "del_cidinfo.dat"), relisted);
    EXPECT_EQ(test::read_whole_file(settings.dat_dir + "del_file.dat"),
              chosen_lines(a) + chosen_lines(b));
    ASSERT_EQ(handed_seeds->size(), 3);
    for (int i = 0; i < handed_seeds->size(); ++i) {
        EXPECT_NE(handed_seeds->at(i)->m_path, a);
        EXPECT_NE(handed_seeds->at(i)->m_path, b);
        EXPECT_TRUE(handed_seeds->at(i)->m_in_service);
    }
}

TEST_F(FileListUpdaterTest, ChosenFileStaysOutOfServiceAndItsLineMovesOnce) {
    const std::string a = film("a.rmvb");
    const std::string b = film("b.rmvb", kSize + 1);
    set_mtime(a, clock.now - 13 * 3600);
    dir.write("dat/del_cidinfo.dat", del_line(a) + "\n");
    settings.clean_enabled = true;
    // The excess is kSize+1; a is the only listed file old enough, so it is chosen, and b,
    // unlisted, stays in service.
    settings.clean_threshold_bytes = kSize;
    auto in_service = [this](const std::string& path) {
        for (int i = 0; i < handed_seeds->size(); ++i) {
            if (handed_seeds->at(i)->m_path == path)
                return handed_seeds->at(i)->m_in_service;
        }
        ADD_FAILURE() << path << " is not in the list";
        return false;
    };
    ASSERT_TRUE(make_updater()->run_pass());
    const std::string chosen = test::read_whole_file(settings.dat_dir + "del_file.dat");
    ASSERT_EQ(chosen, chosen_lines(a));
    EXPECT_FALSE(in_service(a));

    // A crash between the two writes leaves the line in both files: the next pass drops it from
    // the removal list and logs nothing twice.
    dir.write("dat/del_cidinfo.dat", del_line(a) + "\n");
    // With the clock a minute on, a second log line would carry a different time, so an unchanged
    // del_file.dat shows nothing was logged again.
    clock.now += 60;
    ASSERT_TRUE(make_updater()->run_pass());
    EXPECT_EQ(test::read_whole_file(settings.dat_dir + "del_cidinfo.dat"), "");
    EXPECT_EQ(test::read_whole_file(settings.dat_dir + "del_file.dat"), chosen);
    EXPECT_FALSE(in_service(a));
    EXPECT_TRUE(in_service(b));

    // The choice holds only while cleaning is on, and only as this version records it: the
    // lines earlier versions logged, without a marker, take nothing out of service.
    settings.clean_enabled = false;
    ASSERT_TRUE(make_updater()->run_pass());
    EXPECT_TRUE(in_service(a));
    settings.clean_enabled = true;
    ASSERT_TRUE(make_updater()->run_pass());
    EXPECT_FALSE(in_service(a));
    // Overwriting index 40, the dash after the hex CID, with a space gives the marker form.
    const std::string marker_of_b = "#cleaning choice " + del_line(b).replace(40, 1, " ") + "\n";
    const std::string logged = "20090101 08:00:00-" + del_line(a) + "\n" + marker_of_b +
                               "20090101 08:00:00-" + del_line(a) + "\n" + marker_of_b;
    // Markers for b mixed with dated lines for a: as checked below, this text takes neither file
    // out of service and del_file.dat is not rewritten.
    dir.write("dat/del_file.dat", logged);
    ASSERT_TRUE(make_updater()->run_pass());
    EXPECT_TRUE(in_service(a));
    EXPECT_TRUE(in_service(b));
    EXPECT_EQ(test::read_whole_file(settings.dat_dir + "del_file.dat"), logged);
}

TEST_F(FileListUpdaterTest, RemovalListThatCannotBeReadChoosesNothing) {
    SeedFileList list{catalogue};
    list.add_seedfile(test::make_record(films + "x.rmvb", kSize, 1, 1, catalogue), false);
    auto updater = make_updater();
    std::vector<FileKey> chosen;
    // With 0 as the first argument the call returns 0; with 1, the missing del_cidinfo.dat makes
    // it return -1 and log the read failure.
    EXPECT_EQ(updater->select_files_for_removal(0, 0, list, chosen), 0);
    test::LogCapture log("FileListUpdater");
    EXPECT_EQ(updater->select_files_for_removal(1, 0, list, chosen), -1);
    EXPECT_TRUE(log.contains("read ../dat/del_cidinfo.dat fail!!"));

    // A listed file whose attributes cannot be read ends the choice and keeps every line.
    const std::string listed = hex_encode(test::make_id(1).data(), 20) + "-300000\n";
    dir.write("dat/del_cidinfo.dat", listed);
    EXPECT_EQ(updater->select_files_for_removal(1, 0, list, chosen), 0);
    EXPECT_TRUE(chosen.empty());
    EXPECT_EQ(test::read_whole_file(settings.dat_dir + "del_cidinfo.dat"), listed);
}

TEST_F(FileListUpdaterTest, NopubListMarksOnlyTheFilesItNames) {
    SeedFileList list{catalogue};
    list.add_seedfile(test::make_record(films + "x.rmvb", kSize, 1, 1, catalogue), false);
    list.add_seedfile(test::make_record(films + "y.rmvb", kSize, 2, 2, catalogue), false);
    list.at(1)->m_nopub = true;
    const std::string x = hex_encode(test::make_id(1).data(), 20);
    // CRLF endings are accepted and a line without a valid CID is skipped; the same CID with size
    // 1 does not match the 300000-byte record.
    dir.write("dat/nopub_cid_list.dat", x + ",300000\r\nnot-a-cid,1\n" + x + ",1\n");

    auto off = make_updater();
    // With pub_hotcid off, marking clears every flag, y's preset one included.
    off->mark_nopub(list);
    EXPECT_FALSE(list.at(0)->m_nopub);
    EXPECT_FALSE(list.at(1)->m_nopub);

    settings.pub_hotcid = true;
    auto on = make_updater();
    // With pub_hotcid on, only x is named with its right size, so only x is marked and y is
    // cleared again.
    on->mark_nopub(list);
    EXPECT_TRUE(list.at(0)->m_nopub);
    EXPECT_FALSE(list.at(1)->m_nopub);
}

}  // namespace

TEST_F(FileListUpdaterTest, HostileDatFilesAreRefusedAndThePassGoesOn) {
    // Whoever can write into the dat directory puts a link to a device, a FIFO or a huge file
    // where the cleaning's lists and the list of unpublished files lie: each is refused, named
    // in the log, and read as an empty list, so the pass ends and chooses, applies and marks
    // nothing.
    const std::vector<std::pair<const char*, std::function<bool(const std::string&)>>> kinds = {
        {"a device", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
        {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
        {"bytes, more than",
         [](const std::string& p) {
             std::ofstream(p).close();
             // A sparse file of 300 << 20 = 314572800 bytes, large on paper without taking up the
             // disk space.
             return ::truncate(p.c_str(), off_t{300} << 20) == 0;
         }},
    };
    const std::string a = film("a.rmvb");
    set_mtime(a, clock.now - 100 * 3600);
    settings.clean_enabled = true;
    settings.clean_threshold_bytes = 1;
    settings.pub_hotcid = true;
    int round = 0;
    for (const auto& [what, make] : kinds) {
        // A directory of its own each time: a refused path is logged once per process.
        settings.dat_dir = dir.path() + "/dat" + std::to_string(++round) + "/";
        std::filesystem::create_directories(settings.dat_dir);
        for (const char* name : {"del_cidinfo.dat", "del_file.dat", "nopub_cid_list.dat"})
            ASSERT_TRUE(make(settings.dat_dir + name)) << name;
        // RegularFile logs each refusal with the file name and a reason that includes the kind's
        // text.
        test::LogCapture log("RegularFile");
        test::LogCapture updater_log("FileListUpdater");
        ASSERT_TRUE(make_updater()->run_pass()) << what;
        for (const char* name : {"del_cidinfo.dat", "del_file.dat", "nopub_cid_list.dat"})
            EXPECT_TRUE(log.contains(std::string(name) + "' refused: it ")) << what << " " << name;
        EXPECT_TRUE(log.contains(what)) << what;
        // A refused removal list is reported as a read failure, the same as a missing one.
        EXPECT_TRUE(updater_log.contains("read ../dat/del_cidinfo.dat fail!!")) << what;
        ASSERT_EQ(handed_seeds->size(), 1);
        EXPECT_TRUE(handed_seeds->at(0)->m_in_service) << what;
        EXPECT_FALSE(handed_seeds->at(0)->m_nopub) << what;
        FileKey key;
        key.size = kSize;
        // forget_chosen still returns true, though del_file.dat was refused.
        EXPECT_TRUE(FileListUpdater::forget_chosen(settings.dat_dir, key)) << what;
    }
}
