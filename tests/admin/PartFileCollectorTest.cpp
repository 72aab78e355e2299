// ReportPartFile in each of its states, and collecting a complete file into the collect
// directory: names, clashes, divided directories, another file system, and paths that lead out
// of the served directories.
#include "distserver/admin/PartFileCollector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "AdminHandlerFixture.h"
#include "admincommand/AdminCmdReportPartFile.h"
#include "admincommand/AdminCmdReportPartFileResp.h"
#include "common/FileInfo.h"
#include "common/Text.h"
#include "distserver/catalogue/FileUtil.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

using test::make_id;

constexpr uint64_t kSize = 300000;

constexpr uint8_t kCid = 0x42;
constexpr uint8_t kGcid = 0x24;

class PartFileCollectorTest : public ::testing::Test, public test::AdminHandlerFixture {
protected:
    // The stat and ratio bytes pick the branch. The tests use stat 0 for a delivery in progress
    // and stat 1 with ratio 100 for a complete one. Stat 1 below 100, stat 2 and stat 4 mean it
    // ended incomplete, and stat 3 does nothing.
    int32_t report(uint8_t stat, uint8_t ratio, const std::string& path, uint64_t size = kSize,
                   uint8_t cid = kCid, std::vector<BlockRange> ranges = {}) {
        AdminCmdReportPartFile r;
        r.m_stat = stat;
        r.m_down_ratio = ratio;
        r.m_filepath = path;
        r.m_filesize = size;
        std::memcpy(r.m_cid, make_id(cid).data(), 20);
        std::memcpy(r.m_gcid, make_id(kGcid, 0xEE).data(), 20);
        r.m_ranges = std::move(ranges);
        AdminCommandPtr answer = handler().handle(r, "127.0.0.1");
        // Every report is answered with a ReportPartFileResp, whatever its result.
        EXPECT_EQ(kAdminReportPartFileResp, answer->type_id());
        return static_cast<int32_t>(static_cast<AdminCmdReportPartFileResp&>(*answer).m_result);
    }

    // Looks the record up by size and cid; the tests expect nullptr when none matches.
    SeedFileInfo* record(uint64_t size = kSize, uint8_t cid = kCid) {
        return seeds.at(seeds.find_by_cid(size, make_id(cid).data()));
    }

    // The index file (in sysfile/) and the ".cfg" file of a delivered path.
    std::vector<std::string> side_files(const std::string& path) {
        return {dir.write("sysfile/" + base_name(FileUtil::side_file_path("", path, ".idx")), "i"),
                dir.write(path.substr(dir.path().size() + 1) + ".cfg", "c")};
    }

    std::string incoming(const std::string& name, uint64_t size = kSize) {
        return test::make_sparse_file(seed_path("incoming/" + name), size, name);
    }
};

// With upload_unfinished set, a stat 0 report is given the path without ".td". It adds a part-file
// record pointing at the ".td" file, with the reported ranges.
TEST_F(PartFileCollectorTest, DeliveryInProgressIsOfferedFromItsPartFile) {
    admin.upload_unfinished = 1;
    const std::string path = seed_path("incoming/film.rmvb");
    const std::string td = incoming("film.rmvb.td", 100000);

    EXPECT_EQ(0, report(0, 30, path, kSize, kCid, {{0, 65536}, {131072, 4096}}));
    SeedFileInfo* part = record();
    ASSERT_NE(nullptr, part);
    EXPECT_TRUE(part->m_is_part_file);
    EXPECT_EQ(td, part->m_path);
    EXPECT_EQ("666", part->m_mid_text);
    EXPECT_EQ((std::vector<ByteRange>{{0, 65536}, {131072, 4096}}), part->m_part_ranges);
    // A byte count is set here so the next report can be checked for keeping it.
    part->m_stat.m_total_p2p50_uploaded = 5555;

    // The next report replaces the record and keeps what peers already got from it; the ".td"
    // suffix may be given or not.
    EXPECT_EQ(0, report(0, 60, td, kSize, kCid, {{0, 200000}}));
    part = record();
    ASSERT_NE(nullptr, part);
    EXPECT_EQ((std::vector<ByteRange>{{0, 200000}}), part->m_part_ranges);
    EXPECT_EQ(5555u, part->m_stat.m_total_p2p50_uploaded);
    // The catalogue still holds one record: the report replaced it rather than adding another.
    EXPECT_EQ(1, seeds.size());

    // The same file delivered under another name is refused while the first delivery runs.
    test::LogCapture log("PartFileCollector");
    incoming("other.rmvb.td", 1000);
    EXPECT_EQ(PartFileCollector::kOtherPath, report(0, 60, seed_path("incoming/other.rmvb")));
    EXPECT_TRUE(log.contains("report filepath: " + seed_path("incoming/other.rmvb") +
                             " not equal to old path: " + td));

    // A part file that is gone takes its record and side files with it.
    const std::vector<std::string> sides = side_files(td);
    std::filesystem::remove(td);
    EXPECT_EQ(0, report(0, 60, path));
    EXPECT_EQ(nullptr, record());
    for (const std::string& side : sides)
        EXPECT_FALSE(file_exists(side)) << side;
}

// Without upload_unfinished, a stat 0 report is answered 0 and adds nothing. With it set, a
// complete record of the same size and cid makes the report kAlreadyComplete.
TEST_F(PartFileCollectorTest, DeliveryInProgressIsIgnoredUnlessUnfinishedFilesAreServed) {
    incoming("film.rmvb.td", 1000);
    EXPECT_EQ(0, report(0, 30, seed_path("incoming/film.rmvb")));
    EXPECT_EQ(0, seeds.size());

    admin.upload_unfinished = 1;
    add(seeds, "served.rmvb", kSize, kCid, kGcid);
    EXPECT_EQ(PartFileCollector::kAlreadyComplete, report(0, 30, seed_path("incoming/film.rmvb")));
}

TEST_F(PartFileCollectorTest, CompleteDeliveryIsCollectedAndReplacesItsPartFile) {
    // Both rounds use the same size and cid, so the record collected in the first round is removed
    // before the second starts.
    for (bool by_storage : {false, true}) {
        SCOPED_TRACE(by_storage ? "side files left to the storage" : "side files removed");
        seeds.remove_seedfile(seeds.find_by_cid(kSize, make_id(kCid).data()));
        announced.clear();
        finishing.clear();
        admin.coll_bystorage = by_storage;
        const std::string name = by_storage ? "b.rmvb" : "a.rmvb";
        const std::string path = incoming(name);
        const std::string td = incoming(name + ".td", kSize);
        const std::vector<std::string> sides = side_files(td);
        // The part record carries 777 uploaded bytes, which must reach both the collected record
        // and the finishing statistics.
        auto part = test::make_record(td, kSize, kCid, kGcid, settings, true);
        part->m_stat.m_total_p2p50_uploaded = 777;
        part->open_file();
        ASSERT_TRUE(seeds.add_seedfile(std::move(part), false));

        // The report names the file without ".td". It is moved into pub/ under its own name, and
        // the part record is replaced by a complete one. The file is announced once and its
        // finishing statistics written once.
        EXPECT_EQ(0, report(1, 100, path));
        const std::string target = pub_path(name);
        SeedFileInfo* done = record();
        ASSERT_NE(nullptr, done);
        EXPECT_FALSE(done->m_is_part_file);
        EXPECT_EQ(target, done->m_path);
        EXPECT_EQ(777u, done->m_stat.m_total_p2p50_uploaded);
        EXPECT_EQ(1, seeds.size());
        EXPECT_TRUE(file_exists(target));
        EXPECT_FALSE(file_exists(path));
        ASSERT_EQ(1u, announced.size());
        EXPECT_EQ(kSize, announced[0].size);
        ASSERT_EQ(1u, finishing.size());
        EXPECT_EQ(target, finishing[0].name);
        EXPECT_EQ(kSize, finishing[0].size);
        EXPECT_EQ(777u, finishing[0].bytes);
        for (const std::string& side : sides)
            EXPECT_EQ(by_storage, file_exists(side)) << side;
    }
}

// With named_bycid, the collected file takes the cid in hex as its name. A file already there
// keeps that name and its content, and the new one gets "1" appended.
TEST_F(PartFileCollectorTest, CollectedFilesAreNamedByCidWithASuffixOnAClash) {
    admin.named_bycid = true;
    const std::string cid_hex = hex_encode(make_id(kCid).data(), 20);
    dir.write("pub/" + cid_hex, "an older file of that name");
    const std::string path = incoming("film.rmvb");
    EXPECT_EQ(0, report(1, 100, path));
    ASSERT_NE(nullptr, record());
    EXPECT_EQ(pub_path(cid_hex + "1"), record()->m_path);
    EXPECT_EQ("an older file of that name", test::read_whole_file(pub_path(cid_hex)));
}

TEST_F(PartFileCollectorTest, DividedDirectoriesTakeFilesBySizeModuloTheirNumber) {
    admin.usedividedir_flag = 1;
    admin.speed_filedir_num = 50;
    // 300000 and 300050 both leave 0 modulo 50; 300007 leaves 7.
    EXPECT_EQ(0, report(1, 100, incoming("a.rmvb", 300000), 300000, 0x01));
    EXPECT_EQ(0, report(1, 100, incoming("b.rmvb", 300050), 300050, 0x02));
    EXPECT_EQ(0, report(1, 100, incoming("c.rmvb", 300007), 300007, 0x03));
    EXPECT_EQ(pub_path("divide_part_0/a.rmvb"), record(300000, 0x01)->m_path);
    EXPECT_EQ(pub_path("divide_part_0/b.rmvb"), record(300050, 0x02)->m_path);
    EXPECT_EQ(pub_path("divide_part_7/c.rmvb"), record(300007, 0x03)->m_path);

    // A sub-directory that cannot be made fails the collection, and the file stays.
    dir.write("pub/divide_part_9", "a file where the directory should be");
    const std::string d = incoming("d.rmvb", 300009);
    EXPECT_EQ(PartFileCollector::kFailed, report(1, 100, d, 300009, 0x04));
    EXPECT_TRUE(file_exists(d));
    EXPECT_EQ(nullptr, record(300009, 0x04));
}

// The source may be missing, the collect directory unset, or the collect directory missing. Each
// gives kFailed, adds no record, announces nothing, and leaves the source where it was.
TEST_F(PartFileCollectorTest, CompleteDeliveryThatCannotBeCollectedIsReportedAsFailure) {
    struct Case {
        const char* name;
        bool source_there;
        std::string pub_dir;
        int32_t result;
    };
    const Case cases[] = {
        {"source missing", false, pub_path(""), PartFileCollector::kFailed},
        {"no collect directory", true, "", PartFileCollector::kFailed},
        {"collect directory missing", true, dir.path() + "/nowhere/", PartFileCollector::kFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        admin.pub_dir = c.pub_dir;
        const std::string path = seed_path("incoming/film.rmvb");
        if (c.source_there)
            incoming("film.rmvb");
        EXPECT_EQ(c.result, report(1, 100, path));
        EXPECT_EQ(0, seeds.size());
        EXPECT_EQ(c.source_there, file_exists(path));
        EXPECT_TRUE(announced.empty());
    }
    // A file complete and in service already is left alone.
    add(seeds, "served.rmvb", kSize, kCid, kGcid);
    const std::string again = incoming("film.rmvb");
    admin.pub_dir = pub_path("");
    EXPECT_EQ(0, report(1, 100, again));
    EXPECT_TRUE(file_exists(again));
}

// Collecting from another file system cannot be a rename, so the move is queued to the mover,
// which is never started here. The test is skipped when /dev/shm shares the temporary directory's
// device.
TEST_F(PartFileCollectorTest, CollectionAcrossFileSystemsIsHandedToTheMover) {
    struct stat shm, here;
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    test::TempDir other_fs_parent;  // only for a unique name
    const std::string incoming_dir = "/dev/shm/" + base_name(other_fs_parent.path());
    std::filesystem::create_directories(incoming_dir);
    // The incoming directory is added as a seed directory so the path check accepts it.
    admin.seed_dirs.push_back(incoming_dir);
    const std::string path = test::make_sparse_file(incoming_dir + "/film.rmvb", kSize, "x");
    // pub/film.rmvb is taken, so the queued move's destination becomes film.rmvb1.
    const std::string taken = dir.write("pub/film.rmvb", "taken");

    EXPECT_EQ(0, report(1, 100, path));
    EXPECT_EQ(1, mover.queued());
    EXPECT_TRUE(mover.is_pending_destination(pub_path("film.rmvb1")));
    EXPECT_EQ(nullptr, record()) << "the mover's result adds it";
    EXPECT_TRUE(file_exists(path));

    // While that move runs, its destination name is taken for the next file too.
    test::make_sparse_file(incoming_dir + "/b/film.rmvb", kSize + 1, "y");
    EXPECT_EQ(0, report(1, 100, incoming_dir + "/b/film.rmvb", kSize + 1, 0x43));
    EXPECT_TRUE(mover.is_pending_destination(pub_path("film.rmvb11")));
    // The directory under /dev/shm lies outside the TempDir, so it is removed here.
    std::filesystem::remove_all(incoming_dir);
}

// Each pair is an ending short of complete. The ".td" file, its record and its side files go,
// while the file at the reported path stays.
TEST_F(PartFileCollectorTest, DeliveryThatEndedIncompleteRemovesThePartFile) {
    struct Case {
        uint8_t stat;
        uint8_t ratio;
    };
    for (const Case& c : {Case{1, 99}, Case{2, 100}, Case{4, 0}}) {
        SCOPED_TRACE(std::to_string(c.stat) + "/" + std::to_string(c.ratio));
        const std::string path = incoming("film.rmvb");
        const std::string td = incoming("film.rmvb.td", 1000);
        const std::vector<std::string> sides = side_files(td);
        seeds.add_seedfile(test::make_record(td, kSize, kCid, kGcid, settings, true), false);

        EXPECT_EQ(0, report(c.stat, c.ratio, path));
        EXPECT_FALSE(file_exists(td));
        EXPECT_TRUE(file_exists(path)) << "only the part file goes";
        EXPECT_EQ(nullptr, record());
        for (const std::string& side : sides)
            EXPECT_FALSE(file_exists(side)) << side;
    }
    // A complete file of the same identity is not touched.
    add(seeds, "served.rmvb", kSize, kCid, kGcid);
    const std::string td = incoming("film.rmvb.td", 1000);
    EXPECT_EQ(PartFileCollector::kAlreadyComplete, report(1, 99, seed_path("incoming/film.rmvb")));
    EXPECT_TRUE(file_exists(td));
}

// Stat 3 is answered 0 and changes nothing. With pubserver_policy set, even an incomplete ending
// leaves the part file in place.
TEST_F(PartFileCollectorTest, NothingIsDoneForStatThreeOrUnderThePublishingServerPolicy) {
    const std::string td = incoming("film.rmvb.td", 1000);
    EXPECT_EQ(0, report(3, 0, seed_path("incoming/film.rmvb")));
    admin.pubserver_policy = 1;
    EXPECT_EQ(0, report(1, 99, seed_path("incoming/film.rmvb")));
    EXPECT_TRUE(file_exists(td));
}

// An absolute path outside, a ".." step, a link leading out, ".." through a directory that does
// not exist, and an empty path are each tried. Each is reported in progress and as ended, with
// ratios below and at 100. Every report is kFailed, and nothing outside is removed or added.
TEST_F(PartFileCollectorTest, PathsOutsideTheServedDirectoriesAreRefused) {
    const std::string victim = dir.write("outside/precious.rmvb.td", "must stay");
    dir.write("outside/precious.rmvb", "must stay");
    std::filesystem::create_directories(seed_path(""));
    std::filesystem::create_symlink(dir.path() + "/outside", seed_path("link"));
    test::LogCapture log("PartFileCollector");
    for (const std::string& path :
         {dir.path() + "/outside/precious.rmvb", seed_path("../outside/precious.rmvb"),
          seed_path("link/precious.rmvb"), seed_path("missing/../../outside/precious.rmvb"),
          std::string("")}) {
        SCOPED_TRACE(path);
        for (uint8_t stat : {1, 0}) {
            admin.upload_unfinished = 1;
            EXPECT_EQ(PartFileCollector::kFailed, report(stat, stat == 1 ? 99 : 10, path));
            EXPECT_EQ(PartFileCollector::kFailed, report(stat, 100, path));
        }
    }
    EXPECT_TRUE(file_exists(victim));
    EXPECT_TRUE(file_exists(dir.path() + "/outside/precious.rmvb"));
    EXPECT_EQ(0, seeds.size());
    EXPECT_TRUE(log.contains("it is not inside the seed or collect directories."));
}

// Roots with and without a trailing slash, directories, a backslash form, a link to a directory
// and the collect directory are all refused in every state. seed_path("sub") is refused because
// its part file sub.td is a directory.
TEST_F(PartFileCollectorTest, DirectoriesAndServedRootsAreNeitherMovedNorEmptied) {
    const std::string kept = incoming("kept.rmvb");
    dir.write("seeds/sub.td/inner.rmvb", "inner");
    std::filesystem::create_symlink(seed_path("incoming"), seed_path("dirlink"));
    test::LogCapture log("PartFileCollector");
    for (const std::string& path :
         {seed_path(""), dir.path() + "/seeds", seed_path("incoming/"), seed_path("incoming"),
          seed_path("incoming\\"), seed_path("sub"), seed_path("dirlink"), pub_path(""),
          dir.path() + "/pub"}) {
        SCOPED_TRACE(path);
        admin.upload_unfinished = 1;
        for (const auto& [stat, ratio] : {std::pair<uint8_t, uint8_t>{1, 100}, {1, 99}, {0, 10}})
            EXPECT_EQ(PartFileCollector::kFailed, report(stat, ratio, path));
    }
    EXPECT_TRUE(file_exists(kept));
    EXPECT_TRUE(file_exists(seed_path("sub.td/inner.rmvb")));
    // Only the .keep file may remain in pub/, showing nothing was collected.
    for (const auto& entry : std::filesystem::directory_iterator(pub_path("")))
        EXPECT_EQ(".keep", entry.path().filename()) << "nothing was collected";
    EXPECT_EQ(0, seeds.size());
    EXPECT_TRUE(log.contains("it names a directory, not a file."));
}

TEST_F(PartFileCollectorTest, CollectionTheCatalogueRefusesIsUndoneAndReportedAsFailure) {
    // A complete record of the same file that is out of service: the catalogue keeps it and
    // takes no second one.
    SeedFileInfo& old = add(seeds, "old.rmvb", kSize, kCid, kGcid);
    old.m_in_service = false;
    const std::string path = incoming("film.rmvb");
    const std::string before = test::read_whole_file(path);

    // The catalogue refuses the second record, so the move is undone. The file is back at its
    // source, pub/ holds no copy, the old record stays, and nothing is announced or finished.
    EXPECT_EQ(PartFileCollector::kFailed, report(1, 100, path));
    EXPECT_EQ(before, test::read_whole_file(path)) << "back where it was";
    EXPECT_FALSE(file_exists(pub_path("film.rmvb")));
    ASSERT_EQ(1, seeds.size());
    EXPECT_EQ(seed_path("old.rmvb"), record()->m_path);
    EXPECT_TRUE(announced.empty());
    EXPECT_TRUE(finishing.empty());
}

}  // namespace
}  // namespace tarn
