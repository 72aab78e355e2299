#include "distserver/upload/FileMappings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/TempDir.h"

using namespace tarn;

namespace {

std::string bytes_of(const FileMapping& m, uint64_t from, uint64_t n) {
    return std::string(reinterpret_cast<const char*>(m.data()) + from, n);
}

}  // namespace

// One mapping per file while it is in use; a request past its end maps the grown file again,
// and a holder of the old mapping keeps reading it.
TEST(FileMappingsTest, AFileIsMappedOnceAndAgainWhenItHasGrownPastItsMapping) {
    test::TempDir dir;
    const std::string path = dir.write("part.bin", std::string(5000, 'a'));
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    FileMappings mappings;
    const auto first = mappings.map(fd, 5000, 1000);
    ASSERT_TRUE(first);
    EXPECT_EQ(5000u, first->size());
    EXPECT_EQ(first, mappings.map(fd, 100, 2000));
    EXPECT_EQ(nullptr, mappings.map(fd, 5001, 2000));  // beyond the end: the caller reads

    ASSERT_EQ(4000, ::pwrite(fd, std::string(4000, 'b').data(), 4000, 5000));
    const auto grown = mappings.map(fd, 9000, 3000);
    ASSERT_TRUE(grown);
    EXPECT_NE(first, grown);
    EXPECT_EQ(std::string(4000, 'b'), bytes_of(*grown, 5000, 4000));
    EXPECT_EQ(std::string(5000, 'a'), bytes_of(*first, 0, 5000));
    EXPECT_EQ(1u, mappings.size());
    ::close(fd);
}

// A descriptor number closed and opened again on another file gets that file's bytes.
TEST(FileMappingsTest, ANumberReusedForAnotherFileMapsTheOtherFile) {
    test::TempDir dir;
    const int fd = ::open(dir.write("one.bin", std::string(100, '1')).c_str(), O_RDONLY);
    const int other = ::open(dir.write("two.bin", std::string(100, '2')).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);
    FileMappings mappings;
    const auto one = mappings.map(fd, 100, 1000);
    ASSERT_TRUE(one);
    ASSERT_EQ(fd, ::dup2(other, fd));
    const auto two = mappings.map(fd, 100, 1000);
    ASSERT_TRUE(two);
    EXPECT_EQ(std::string(100, '2'), bytes_of(*two, 0, 100));
    EXPECT_EQ(std::string(100, '1'), bytes_of(*one, 0, 100));
    ::close(fd);
    ::close(other);
}

// What cannot be mapped is left to the caller's reads.
TEST(FileMappingsTest, DevicesAndEmptyFilesAreNotMapped) {
    test::TempDir dir;
    for (const std::string& path : {std::string("/dev/zero"), dir.write("empty.bin", "")}) {
        SCOPED_TRACE(path);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        FileMappings mappings;
        EXPECT_EQ(nullptr, mappings.map(fd, 0, 1000));
        EXPECT_EQ(0u, mappings.size());
        ::close(fd);
    }
}

// A file nobody asked for during the idle time is let go; one asked for meanwhile stays.
TEST(FileMappingsTest, IdleMappingsAreLetGoAndBusyOnesKept) {
    test::TempDir dir;
    const int idle = ::open(dir.write("idle.bin", std::string(10, 'i')).c_str(), O_RDONLY);
    const int busy = ::open(dir.write("busy.bin", std::string(10, 'b')).c_str(), O_RDONLY);
    FileMappings mappings;
    const uint64_t t0 = 100000;
    ASSERT_TRUE(mappings.map(idle, 10, t0));
    ASSERT_TRUE(mappings.map(busy, 10, t0));
    ASSERT_TRUE(mappings.map(busy, 10, t0 + FileMappings::kIdleMs - 1000));
    mappings.sweep(t0 + FileMappings::kIdleMs - 1);
    EXPECT_EQ(2u, mappings.size());
    mappings.sweep(t0 + FileMappings::kIdleMs);
    EXPECT_EQ(1u, mappings.size());
    mappings.sweep(t0 + 2 * FileMappings::kIdleMs);
    EXPECT_EQ(0u, mappings.size());
    ::close(idle);
    ::close(busy);
}
