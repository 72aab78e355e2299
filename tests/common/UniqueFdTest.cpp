#include "common/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <limits>
#include <utility>

using namespace tarn;

namespace {

int open_null() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

// Checked right after the change under test, before anything could reuse the number.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesItsDescriptorWhenItGoes) {
    const int fd = open_null();
    {
        UniqueFd owner(fd);
        EXPECT_TRUE(owner);
        EXPECT_EQ(owner.get(), fd);
    }
    EXPECT_FALSE(is_open(fd));

    UniqueFd none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.get(), -1);
}

TEST(UniqueFd, MovesHandOverOwnership) {
    const int fd = open_null();
    UniqueFd first(fd);
    UniqueFd second(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), fd);
    EXPECT_TRUE(is_open(fd));

    // Assigning over an owner closes what it held and keeps what it receives.
    const int other = open_null();
    UniqueFd third(other);
    third = std::move(second);
    EXPECT_FALSE(is_open(other));
    EXPECT_EQ(second.get(), -1);
    EXPECT_EQ(third.get(), fd);
    EXPECT_TRUE(is_open(fd));

    UniqueFd& same = third;
    third = std::move(same);
    EXPECT_EQ(third.get(), fd);
    EXPECT_TRUE(is_open(fd));
}

TEST(UniqueFd, ReleaseAndReset) {
    const int fd = open_null();
    {
        UniqueFd owner(fd);
        EXPECT_EQ(owner.release(), fd);
        EXPECT_FALSE(owner);
    }
    EXPECT_TRUE(is_open(fd)) << "a released descriptor is the caller's";

    UniqueFd owner(fd);
    owner.reset(fd);
    EXPECT_TRUE(is_open(fd)) << "taking the same descriptor again must not close it";
    const int other = open_null();
    owner.reset(other);
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(owner.get(), other);
    owner.reset();
    EXPECT_FALSE(is_open(other));
    EXPECT_EQ(owner.get(), -1);
}

// An error path reports errno after its descriptors are gone, even when closing one fails.
TEST(UniqueFd, ClosingKeepsErrno) {
    UniqueFd open_one(open_null());
    UniqueFd failing(std::numeric_limits<int>::max());  // never a descriptor: close fails
    errno = ECONNREFUSED;
    open_one.reset();
    failing.reset();
    EXPECT_EQ(errno, ECONNREFUSED);
}

}  // namespace
