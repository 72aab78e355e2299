// The file mover: moves by rename and by copy, what a failed move leaves behind, its queue and
// its result record; and the main thread's handling of that record.
#include "distserver/catalogue/MvFileThread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/FileInfo.h"
#include "common/Text.h"
#include "distserver/catalogue/FileUtil.h"
#include "distserver/catalogue/MvFileResultEx.h"
#include "distserver/catalogue/MvFileResultHandler.h"
#include "distserver/catalogue/SeedFileList.h"
#include "support/CatalogueTestSupport.h"
#include "support/TempDir.h"

using namespace tarn;

namespace {

// Builds size bytes where byte i is seed + 7*i, wrapped to a char, so neighbouring bytes differ
// and two seeds give different files; with seed 'f' (102), byte 1 is 109.
std::string content(size_t size, char seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(seed + i * 7);
    return s;
}

// Records what the mover writes into the pipe.
struct PipeCapture {
    // The mutex guards records because a mover running its own thread appends while the test
    // thread calls size() and result().
    std::mutex lock;
    std::vector<std::string> records;
    PipeWriter writer() {
        // The lambda holds this, so the capture must outlive any mover given this writer; it
        // reports every byte as written, so no short write is ever simulated.
        return [this](const void* data, size_t length) {
            std::lock_guard<std::mutex> g(lock);
            records.emplace_back(static_cast<const char*>(data), length);
            return static_cast<int64_t>(length);
        };
    }
    size_t size() {
        std::lock_guard<std::mutex> g(lock);
        return records.size();
    }
    // Decodes record i back into a result; at() throws and fails the test when fewer records
    // arrived.
    MvFileResultEx result(size_t i) {
        std::lock_guard<std::mutex> g(lock);
        MvFileResultEx r;
        const std::string& bytes = records.at(i);
        EXPECT_TRUE(
            decode_pipe_record(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), r));
        return r;
    }
};

// A mover whose destination is on "another file system": the rename reports EXDEV, so every
// move takes the copy path.
class CopyingMover : public MvFileThread {
public:
    using MvFileThread::MvFileThread;

protected:
    // Failing every rename with EXDEV makes the mover treat the move as crossing file systems, so
    // the copy path runs while all files stay in one temporary directory.
    int rename_file(const std::string&, const std::string&) override {
        errno = EXDEV;
        return -1;
    }
};

// Two distinct ids, so a record that swapped the CID and the GCID fails the 20-byte memcmp checks.
const ContentId kCid = test::make_id(0xC1, 0x11);
const ContentId kGcid = test::make_id(0x61, 0x22);

// A file-size limit for the process while it lives: writes past it fail as on a full disk.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored because its default action ends the process; ignored, a write past the
    // limit fails with EFBIG, which the mover sees as an ordinary write error. Only the soft limit
    // is lowered, and the saved limits are kept to put back.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_old_handler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit is lifted before the old handler returns, so no write in between can raise SIGXFSZ
    // with the default action back in place.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        ::signal(SIGXFSZ, m_old_handler);
    }

private:
    rlimit m_saved{};
    sighandler_t m_old_handler;
};

// Counts regular files only, so subdirectories made under a case's directory are not counted; the
// directory must exist or the iterator throws.
size_t entries_in(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        n += e.is_regular_file() ? 1 : 0;
    return n;
}

class MvFileThreadTest : public ::testing::Test {
protected:
    test::TempDir dir;
    PipeCapture pipe;

    // Every request carries kCid and kGcid, so each result record can be checked against them.
    MvFileRequest request(const std::string& from, const std::string& to, uint64_t size) {
        MvFileRequest r;
        r.source = from;
        r.destination = to;
        r.cid = kCid;
        r.gcid = kGcid;
        r.size = size;
        return r;
    }
};

TEST_F(MvFileThreadTest, MovesOverAnExistingDestinationByRenameAndByCopy) {
    struct Case {
        const char* name;
        bool copy;
    };
    // Both paths run the same checks; a fresh PipeCapture per case keeps each case's record count
    // at exactly one.
    for (const Case& c : {Case{"rename", false}, Case{"copy", true}}) {
        SCOPED_TRACE(c.name);
        // Three whole chunks and a 123-byte tail, so the copy loop must handle a last chunk
        // shorter than kCopyChunk; the seed is the case name's first letter, 'r' or 'c', so the
        // two sources differ.
        const std::string data = content(3 * MvFileThread::kCopyChunk + 123, c.name[0]);
        const std::string from = dir.write(std::string(c.name) + "/in/film.rmvb", data);
        // The destination already holds other content, so the move must replace it rather than
        // fail on an existing file.
        const std::string to = dir.write(std::string(c.name) + "/out/film.rmvb", "older file");
        PipeCapture captured;
        std::unique_ptr<MvFileThread> mover =
            c.copy ? std::make_unique<CopyingMover>(captured.writer())
                   : std::make_unique<MvFileThread>(captured.writer());

        EXPECT_EQ(0, mover->move_file(request(from, to, data.size())));
        EXPECT_EQ(data, test::read_whole_file(to));
        EXPECT_FALSE(file_exists(from));
        ASSERT_EQ(1u, captured.size());
        const MvFileResultEx r = captured.result(0);
        EXPECT_EQ(0, r.m_result);
        EXPECT_EQ(from, r.m_source);
        EXPECT_EQ(to, r.m_destination);
        EXPECT_EQ(data.size(), r.m_file_size);
        EXPECT_EQ(0, std::memcmp(kCid.data(), r.m_cid.data(), 20));
        EXPECT_EQ(0, std::memcmp(kGcid.data(), r.m_gcid.data(), 20));
        // Nothing but the moved file is left in the destination directory.
        size_t entries = 0;
        // Counting regular files beside the target catches any temporary copy left behind.
        for (const auto& e : std::filesystem::directory_iterator(parent_dir(to)))
            entries += e.is_regular_file() ? 1 : 0;
        EXPECT_EQ(1u, entries);
    }
}

TEST_F(MvFileThreadTest, VanishedSourceReportsFailureInTheDocumentedRecord) {
    MvFileThread mover(pipe.writer());
    EXPECT_EQ(-1, mover.move_file(request("/nonexistent/a", "/nonexistent/b", 0x0102)));
    ASSERT_EQ(1u, pipe.size());
    // The record is built byte by byte; u32 appends a value low byte first, so 5 becomes 05 00 00
    // 00.
    std::string expected;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            expected.push_back(static_cast<char>(v >> (8 * i)));
    };
    u32(5);             // record type
    // The 68 non-path body bytes are the result 4, two path lengths 4 each, the size 8, two id
    // lengths 4 each and two ids 20 each: 4+4+4+8+4+20+4+20 = 68, so the body is 96 bytes.
    u32(14 + 14 + 68);  // body length: both paths and 68
    u32(0xFFFFFFFF);    // result -1
    u32(14);
    expected += "/nonexistent/a";
    u32(14);
    expected += "/nonexistent/b";
    // The size 0x0102 as eight bytes, low byte first.
    expected += std::string("\x02\x01\0\0\0\0\0\0", 8);  // size
    u32(20);
    expected.append(reinterpret_cast<const char*>(kCid.data()), 20);
    u32(20);
    expected.append(reinterpret_cast<const char*>(kGcid.data()), 20);
    // Comparing hex strings makes a mismatch print the differing bytes readably.
    EXPECT_EQ(hex_encode(expected), hex_encode(pipe.records[0]));
}

TEST_F(MvFileThreadTest, CopyIntoAFullDiskKeepsTheSourceAndTheOldDestination) {
    // 64 KiB against a 10000-byte limit, so the copy's writes fail long before the end.
    const std::string data = content(64 * 1024, 'f');
    const std::string from = dir.write("in/film.rmvb", data);
    const std::string to = dir.write("out/film.rmvb", "older file");
    CopyingMover mover(pipe.writer());
    int result = 0;
    {
        // The limit lasts only for the move and is lifted as soon as it returns, before anything
        // else in the process writes.
        FileSizeLimit limit(10000);
        result = mover.move_file(request(from, to, data.size()));
    }
    EXPECT_EQ(-1, result);
    EXPECT_EQ(data, test::read_whole_file(from));
    EXPECT_EQ("older file", test::read_whole_file(to));
    size_t entries = 0;
    // Every entry is counted, not only regular files, so the out directory must hold nothing but
    // the untouched old destination.
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/out")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(1u, entries) << "no partial copy left behind";
    ASSERT_EQ(1u, pipe.size());
    EXPECT_EQ(-1, pipe.result(0).m_result);
}

TEST_F(MvFileThreadTest, QueueRefusesWhenFullAndBadRequests) {
    MvFileThread mover(pipe.writer());
    // Fills the queue to exactly kQueueCapacity; the next add is refused and the count stays
    // there.
    for (int i = 0; i < MvFileThread::kQueueCapacity; ++i) {
        ASSERT_TRUE(mover.add_file("/in/" + std::to_string(i), "/out/" + std::to_string(i),
                                   kCid.data(), kGcid.data(), 1000));
    }
    EXPECT_FALSE(mover.add_file("/in/x", "/out/x", kCid.data(), kGcid.data(), 1000));
    EXPECT_EQ(MvFileThread::kQueueCapacity, mover.queued());
    // A queued destination counts as pending before any thread runs; the refused one does not.
    EXPECT_TRUE(mover.is_pending_destination("/out/7"));
    EXPECT_FALSE(mover.is_pending_destination("/out/x"));

    // A fresh mover, so the refusals below cannot come from a full queue.
    MvFileThread other(pipe.writer());
    EXPECT_FALSE(other.add_file("", "/out/a", kCid.data(), kGcid.data(), 1000));
    EXPECT_FALSE(other.add_file("/in/a", "", kCid.data(), kGcid.data(), 1000));
    EXPECT_FALSE(other.add_file("/in/a", "/out/a", nullptr, kGcid.data(), 1000));
    // A result record holds at most 2048 bytes; a move it cannot report is not started.
    EXPECT_FALSE(other.add_file("/in/" + std::string(1000, 'a'), "/out/" + std::string(1000, 'b'),
                                kCid.data(), kGcid.data(), 1000));
    // The long paths are 1004 and 1005 bytes; with the 68 fixed body bytes the record would be
    // 2077 bytes, over 2048, so that request is refused too and nothing is queued.
    EXPECT_EQ(0, other.queued());
}

TEST_F(MvFileThreadTest, ThreadMovesQueuedFilesAndStops) {
    const std::string data = content(5000, 't');
    const std::string from = dir.write("in/a.rmvb", data);
    const std::string to = dir.path() + "/a.rmvb";
    MvFileThread mover(pipe.writer());
    // The thread is started first, so it must pick up a request queued after it is already
    // running.
    ASSERT_TRUE(mover.start());
    ASSERT_TRUE(mover.add_file(from, to, kCid.data(), kGcid.data(), data.size()));
    // Polls for up to ten seconds for the record; if none arrives, the assertion after join fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pipe.size() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Stopping and joining before the checks means no further record can arrive while the pipe is
    // read.
    mover.request_stop();
    mover.join();
    ASSERT_EQ(1u, pipe.size());
    EXPECT_EQ(0, pipe.result(0).m_result);
    EXPECT_EQ(data, test::read_whole_file(to));
    // A destination stops being pending once its move is done.
    EXPECT_FALSE(mover.is_pending_destination(to));
}

TEST_F(MvFileThreadTest, JournalIsTakenUpAndOneThatIsNoRegularFileIsReadAsEmpty) {
    const std::string from = dir.write("in/a.rmvb", content(5000, 'j'));
    const std::string to = dir.path() + "/out/a.rmvb";
    // A journal line holds CID hex, GCID hex, size, source and destination, separated by tabs and
    // ended by a newline.
    const std::string line = hex_encode(kCid.data(), 20) + "\t" + hex_encode(kGcid.data(), 20) +
                             "\t5000\t" + from + "\t" + to + "\n";
    const std::string sound =
        dir.write("dat/sound/" + std::string(MvFileThread::kJournalName), line + "not a move\n");
    MvFileThread mover(pipe.writer());
    // set_journal returns how many moves it took up, here one. It rewrites the journal with only
    // the good line, dropping the malformed second one.
    EXPECT_EQ(mover.set_journal(sound), 1);
    EXPECT_TRUE(mover.is_pending_destination(to));
    EXPECT_EQ(test::read_whole_file(sound), line);

    // Planted in the journal's place: each is refused without blocking or filling memory, and
    // a sound, empty journal takes its place.
    const std::vector<std::pair<const char*, std::function<bool(const std::string&)>>> planted = {
        {"zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
        {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }}};
    // A symlink to /dev/zero would read without end, and a FIFO with no writer would block an
    // open; each must be replaced, not read.
    for (const auto& [name, make] : planted) {
        const std::string path = dir.path() + "/dat/" + name;
        ASSERT_TRUE(make(path)) << name;
        MvFileThread other(pipe.writer());
        // Nothing is taken up from either one.
        EXPECT_EQ(other.set_journal(path), 0) << name;
        struct stat st;
        // lstat rather than stat, so the check sees that the planted symlink itself was replaced,
        // not the file it pointed to.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(test::read_whole_file(path), "") << name;
    }
}

TEST_F(MvFileThreadTest, StopEndsACopyAtItsNextChunkAndDropsWhatIsQueued) {
    // Long enough to be stopped half-way: read and written in small chunks, it takes seconds.
    const uint64_t big = 4ull << 30;
    const std::string from = test::make_sparse_file(dir.path() + "/in/big.rmvb", big, "big");
    const std::string queued_from = dir.write("in/small.rmvb", content(5000, 'q'));
    const std::string out = dir.path() + "/out";
    std::filesystem::create_directories(out);
    CopyingMover mover(pipe.writer());
    // Both moves are queued before start, so the small one waits behind the big copy and is still
    // queued when the stop comes.
    ASSERT_TRUE(mover.add_file(from, out + "/big.rmvb", kCid.data(), kGcid.data(), big));
    ASSERT_TRUE(mover.add_file(queued_from, out + "/small.rmvb", kCid.data(), kGcid.data(), 5000));
    ASSERT_TRUE(mover.start());

    // The copy is under way once its partial destination holds data.
    auto copying = [&] {
        // Any regular file with data in out means the copy has written at least one chunk.
        for (const auto& e : std::filesystem::directory_iterator(out)) {
            if (e.is_regular_file() && e.file_size() > 0)
                return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!copying() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Fails if the copy never began within 30 seconds, so the stop below really hits a running
    // copy.
    ASSERT_TRUE(copying());
    mover.request_stop();
    mover.join();

    // The stopped copy's partial destination is removed, and the queued move never starts.
    EXPECT_TRUE(std::filesystem::is_empty(out)) << "no partial destination";
    // The source keeps its full size after the interrupted copy.
    EXPECT_EQ(big, std::filesystem::file_size(from));
    EXPECT_EQ(content(5000, 'q'), test::read_whole_file(queued_from));
    EXPECT_EQ(0u, pipe.size()) << "nobody reads the pipe after the stop";
    // Neither the stopped move nor the dropped one stays pending.
    EXPECT_FALSE(mover.is_pending_destination(out + "/big.rmvb"));
    EXPECT_FALSE(mover.is_pending_destination(out + "/small.rmvb"));
}

TEST_F(MvFileThreadTest, MoveEndingAfterTheStopLeavesTheFileWholeInOnePlace) {
    struct Case {
        const char* name;
        bool copy;
    };
    for (const Case& c : {Case{"rename", false}, Case{"copy", true}}) {
        SCOPED_TRACE(c.name);
        // Exactly three chunks, with no short tail.
        const std::string data = content(3 * MvFileThread::kCopyChunk, c.name[0]);
        const std::string from = dir.write(std::string(c.name) + "/in/film.rmvb", data);
        const std::string to = dir.path() + "/" + c.name + "/film.rmvb";
        std::unique_ptr<MvFileThread> mover = c.copy
                                                  ? std::make_unique<CopyingMover>(pipe.writer())
                                                  : std::make_unique<MvFileThread>(pipe.writer());
        // The stop is requested before the move, and move_file is then called directly, not
        // through the thread.
        mover->request_stop();
        mover->move_file(request(from, to, data.size()));
        // A rename is done at once; a copy is not started. Either way nothing is half there.
        EXPECT_EQ(c.copy ? data : "", test::read_whole_file(from));
        EXPECT_EQ(c.copy ? "" : data, test::read_whole_file(to));
        EXPECT_EQ(!c.copy, file_exists(to));
        EXPECT_EQ(c.copy, file_exists(from));
        // For a copy, the case directory holds only the in subdirectory, giving 0 regular files;
        // for a rename, it holds film.rmvb, giving 1.
        EXPECT_EQ(c.copy ? 0u : 1u, entries_in(dir.path() + "/" + c.name)) << "no partial copy";
    }
    // Neither case writes a record, even though the rename moved the file.
    EXPECT_EQ(0u, pipe.size());
}

class MvFileResultHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = test::make_settings(clock);
        s->system_file_path = dir.path() + "/sysfile/";
        // The callback records each announced file's size and CID, so tests can count
        // announcements.
        s->announce_published_file = [this](const SeedFileInfo& r) {
            announced.emplace_back(r.m_file_size, r.m_cid);
        };
        settings = s;
        // The catalogue is built only after settings is filled in, from that same shared object.
        catalogue = std::make_unique<SeedFileList>(settings);
    }

    // Every result has size 300000 and the fixed ids, which the catalogue lookup in the tests
    // matches.
    MvFileResultEx result(int32_t code, const std::string& from, const std::string& to) {
        MvFileResultEx r;
        r.m_result = code;
        r.m_source = from;
        r.m_destination = to;
        r.m_file_size = 300000;
        r.m_cid.assign(reinterpret_cast<const char*>(kCid.data()), 20);
        r.m_gcid.assign(reinterpret_cast<const char*>(kGcid.data()), 20);
        return r;
    }

    // The delivered file's side files: its index in the system file directory, ".cfg" beside.
    std::vector<std::string> side_files(const std::string& from) {
        // The .cfg path is made relative to the temporary directory by stripping its path and the
        // slash, so from must lie under it. The index goes into sysfile under the base name of the
        // side-file path built with an empty directory.
        return {dir.write("sysfile/" + base_name(FileUtil::side_file_path("", from, ".idx")), "i"),
                dir.write(from.substr(dir.path().size() + 1) + ".cfg", "c")};
    }

    test::TestClock clock;
    test::TempDir dir;
    std::shared_ptr<CatalogueSettings> settings;
    std::unique_ptr<SeedFileList> catalogue;
    // Each entry is an announced file's size and CID.
    std::vector<std::pair<uint64_t, ContentId>> announced;
};

TEST_F(MvFileResultHandlerTest, MovedFileJoinsTheCatalogueIsAnnouncedAndSideFilesGo) {
    const std::string from = dir.path() + "/in/a.rmvb";
    // The destination exists on disk when the handler sees the result.
    const std::string to = dir.write("pub/a.rmvb", "x");
    const std::vector<std::string> sides = side_files(from);
    MvFileResultHandler handler(*catalogue);
    handler.handle_mvfile_result(result(0, from, to));
    // Looked up by the size and CID the result carried.
    const int index = catalogue->find_by_cid(300000, kCid.data());
    ASSERT_GE(index, 0);
    EXPECT_EQ(to, catalogue->at(index)->m_path);
    // Entered as a whole file, not a part file.
    EXPECT_FALSE(catalogue->at(index)->m_is_part_file);
    ASSERT_EQ(1u, announced.size());
    EXPECT_EQ(300000u, announced[0].first);
    for (const std::string& side : sides)
        EXPECT_FALSE(file_exists(side)) << side;
}

TEST_F(MvFileResultHandlerTest, FailedMoveKeepsTheSourceButRemovesItsSideFiles) {
    // With the source still on disk and with it gone, the handler adds nothing and leaves the
    // source as it found it.
    for (bool source_there : {true, false}) {
        SCOPED_TRACE(source_there ? "source kept" : "source vanished");
        const std::string name = source_there ? "in/kept.rmvb" : "in/gone.rmvb";
        const std::string from = dir.path() + "/" + name;
        if (source_there)
            dir.write(name, "whole file");
        const std::vector<std::string> sides = side_files(from);
        MvFileResultHandler handler(*catalogue);
        // A result code of -1 marks a failed move.
        handler.handle_mvfile_result(result(-1, from, dir.path() + "/pub/b.rmvb"));
        EXPECT_EQ(0, catalogue->size());
        EXPECT_EQ(source_there, file_exists(from));
        for (const std::string& side : sides)
            EXPECT_FALSE(file_exists(side)) << side;
    }
}

}  // namespace
