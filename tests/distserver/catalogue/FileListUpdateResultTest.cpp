#include "distserver/catalogue/FileListUpdateResult.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "distserver/catalogue/SeedFileList.h"
#include "distserver/event/NotifyPipe.h"
#include "distserver/event/PipeResultEvent.h"
#include "support/CatalogueTestSupport.h"
#include "support/LogCapture.h"

namespace tarn {
namespace {

TEST(FileListUpdateResultTest, TheRecordHasTheDocumentedLayout) {
    const std::string literal(
        "\x02\0\0\0"
        "\x88\x77\x66\x55\x44\x33\x22\x11"
        "\xEF\xCD\xAB\0\0\0\0\0",
        20);
    FileListUpdateResult r;
    r.m_seed_file_list = 0x1122334455667788ull;
    r.m_candidate_list = 0xABCDEF;
    EXPECT_EQ(literal, encode_pipe_record(r));

    FileListUpdateResult back;
    EXPECT_TRUE(decode_pipe_record(reinterpret_cast<const uint8_t*>(literal.data()), 20, back));
    EXPECT_EQ(0x1122334455667788ull, back.m_seed_file_list);
    EXPECT_EQ(0xABCDEFull, back.m_candidate_list);
}

// The lists a record hands over are owned from the moment it is read: merged, or released when
// the record is dropped or left unread at shutdown. Each list holds a share of the settings, so
// the count of shares tells how many lists are still alive.
class FileListHandoverTest : public ::testing::Test {
protected:
    // The notification pipe and its main-thread reader, with the file list kind registered.
    struct Pipe {
        NotifyPipe pipe;
        PipeResultEvent reader;

        explicit Pipe(FileListUpdateApply apply) {
            EXPECT_TRUE(pipe.create());
            EXPECT_EQ(0, ::fcntl(pipe.read_fd(), F_SETFL, O_NONBLOCK));
            EXPECT_TRUE(reader.register_kind(filelist_update_kind(std::move(apply))));
        }
        // The main thread's turns until `done`, or five seconds.
        template <typename Done>
        void read_until(Done done) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!done() && std::chrono::steady_clock::now() < deadline) {
                reader.handle_read(pipe.read_fd(), nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    };

    // Writes a record naming two new lists, or a null one in place of the seed list.
    void write_record(NotifyPipe& pipe, bool null_seeds = false) {
        FileListUpdateResult r;
        if (!null_seeds)
            r.m_seed_file_list = reinterpret_cast<uintptr_t>(new SeedFileList(settings));
        r.m_candidate_list = reinterpret_cast<uintptr_t>(new SeedFileList(settings));
        const std::string bytes = encode_pipe_record(r);
        ASSERT_EQ(20, pipe.write_record(bytes.data(), bytes.size()));
    }
    long lists_alive() const { return settings.use_count() - 1; }
    FileListUpdateApply count_merges() {
        return [this](std::unique_ptr<SeedFileList>, std::unique_ptr<SeedFileList>) { ++merged; };
    }

    test::TestClock clock;
    std::shared_ptr<const CatalogueSettings> settings = test::make_settings(clock);
    int merged = 0;
};

TEST_F(FileListHandoverTest, ListsLeftInThePipeAtShutdownAreReleased) {
    Pipe p(count_merges());
    write_record(p.pipe);
    write_record(p.pipe);
    ASSERT_EQ(4, lists_alive());
    // The loop has ended without reading: only the shutdown's drain sees the records.
    p.reader.drain(p.pipe);
    EXPECT_EQ(0, lists_alive());
    EXPECT_EQ(0, merged);
}

TEST_F(FileListHandoverTest, DroppedRecordsReleaseTheirLists) {
    struct Case {
        const char* what;
        bool with_merge;
        bool null_seeds;
        const char* logger;
        const char* log;
    };
    const Case cases[] = {
        {"a null list", true, true, "FileListUpdateHandler",
         "filelist update result with a null list, dropped."},
        {"no handler", false, false, "PipeResultEvent",
         "no handler for filelist update result, dropped."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pipe p(c.with_merge ? count_merges() : nullptr);
        test::LogCapture log(c.logger);
        write_record(p.pipe, c.null_seeds);
        ASSERT_GT(lists_alive(), 0);
        p.read_until([&] { return lists_alive() == 0; });
        EXPECT_EQ(0, lists_alive());
        EXPECT_TRUE(log.contains(c.log));
        EXPECT_EQ(0, merged);
    }
}

TEST_F(FileListHandoverTest, AHandledRecordGivesBothListsToTheMerge) {
    std::unique_ptr<SeedFileList> seeds, candidates;
    Pipe p([&](std::unique_ptr<SeedFileList> s, std::unique_ptr<SeedFileList> c) {
        seeds = std::move(s);
        candidates = std::move(c);
    });
    write_record(p.pipe);
    p.read_until([&] { return seeds != nullptr; });
    ASSERT_TRUE(seeds && candidates);
    EXPECT_NE(seeds.get(), candidates.get());
    EXPECT_EQ(2, lists_alive());
}

}  // namespace
}  // namespace tarn
