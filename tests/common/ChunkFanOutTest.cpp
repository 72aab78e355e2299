#include "common/ChunkFanOut.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/SequentialReader.h"
#include "hashing/Hash.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

std::string random_bytes(size_t n) {
    std::mt19937 rng(7);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Keeps every byte it is given, and fails after `fail_after` calls when asked to.
struct Recorder : ChunkConsumer {
    std::string bytes;
    int calls = 0;
    int fail_after = -1;
    bool consume(const uint8_t* data, size_t len) override {
        if (calls++ == fail_after)
            return false;
        bytes.append(reinterpret_cast<const char*>(data), len);
        return true;
    }
};

TEST(ChunkFanOut, EveryConsumerSeesTheWholeFileInOrder) {
    test::TempDir dir;
    // Several chunks and more than the ring holds, with a short last chunk.
    const std::string content = random_bytes(9 * 1024 * 1024 + 12345);
    const std::string path = dir.write("f", content + "appended");
    SequentialReader reader;
    ASSERT_TRUE(reader.open(path));
    DigestConsumer sha(Digest::Kind::sha1);
    Recorder first, third;
    DigestConsumer md5(Digest::Kind::md5);
    ASSERT_EQ(read_once(reader, content.size(), {&first, &sha, &third, &md5}), FanOutResult::ok);
    // Bytes beyond the length asked for reach nobody.
    EXPECT_EQ(first.bytes, content);
    EXPECT_EQ(third.bytes, content);
    uint8_t got[kSha1Size], want[kSha1Size];
    sha.final(got);
    sha1(content.data(), content.size(), want);
    EXPECT_EQ(std::string(got, got + kSha1Size), std::string(want, want + kSha1Size));
    uint8_t got5[kMd5Size], want5[kMd5Size];
    md5.final(got5);
    tarn::md5(content.data(), content.size(), want5);
    EXPECT_EQ(std::string(got5, got5 + kMd5Size), std::string(want5, want5 + kMd5Size));
}

TEST(ChunkFanOut, FailuresAreReportedAndHarmNoOtherConsumer) {
    test::TempDir dir;
    const std::string content = random_bytes(3 * 1024 * 1024 + 5);
    const std::string path = dir.write("f", content);
    {
        // A consumer that fails gets no more bytes; the others still get them all.
        SequentialReader reader;
        ASSERT_TRUE(reader.open(path));
        Recorder main_thread, failing, helper;
        main_thread.fail_after = 1;
        failing.fail_after = 0;
        EXPECT_EQ(read_once(reader, content.size(), {&main_thread, &failing, &helper}),
                  FanOutResult::consumer_failed);
        EXPECT_EQ(main_thread.calls, 2);
        EXPECT_EQ(failing.calls, 1);
        EXPECT_EQ(helper.bytes, content);
    }
    {
        // The file is shorter than the length asked for (it shrank since its size was taken).
        SequentialReader reader;
        ASSERT_TRUE(reader.open(path));
        Recorder a, b;
        EXPECT_EQ(read_once(reader, content.size() + 100, {&a, &b}), FanOutResult::shrank);
        EXPECT_EQ(b.bytes, content);
    }
    {
        SequentialReader closed;
        Recorder a;
        EXPECT_EQ(read_once(closed, 10, {&a}), FanOutResult::read_error);
    }
}

}  // namespace
}  // namespace tarn
