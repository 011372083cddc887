/* win32_posix_test.cc: the POSIX calls of the recovery code over the Win32 API
 * (Windows build only). Two descriptors of one file stand for two processes:
 * Windows locks belong to a handle. */
#include "platform/win32_posix.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdint>
#include <string>

#include "scratch_dir.h"

namespace {

class Win32PosixTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path.empty());
        path_ = (scratch_.path / "lock").string();
        first_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        second_ = open(path_.c_str(), O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(first_, 0);
        ASSERT_GE(second_, 0);
    }
    void TearDown() override
    {
        close(first_);
        close(second_);
    }

    /* 0, or the errno value of a failed F_OFD_SETLK(W) on one byte. */
    static int lock(int fd, off_t byte, short type, bool wait = false)
    {
        struct flock request = {};
        request.l_type = type;
        request.l_whence = SEEK_SET;
        request.l_start = byte;
        request.l_len = 1;
        return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &request) == 0 ? 0 : errno;
    }

    ScratchDir scratch_{"win32_posix_XXXXXX"};
    std::string path_;
    int first_ = -1;
    int second_ = -1;
};

TEST_F(Win32PosixTest, LocksConflictAndConvertLikeOpenFileDescriptionLocks)
{
    EXPECT_EQ(lock(first_, 0, F_WRLCK), 0);
    EXPECT_EQ(lock(second_, 0, F_RDLCK), EAGAIN) << "an exclusive lock keeps readers out";
    EXPECT_EQ(lock(second_, 1, F_WRLCK), 0) << "another byte is free";
    EXPECT_EQ(lock(first_, 0, F_RDLCK, true), 0) << "exclusive turns shared";
    EXPECT_EQ(lock(second_, 0, F_RDLCK), 0) << "shared locks coexist";
    EXPECT_EQ(lock(second_, 0, F_WRLCK), EAGAIN) << "no exclusive lock beside another's shared one";
    EXPECT_EQ(lock(first_, 0, F_WRLCK), EAGAIN) << "the failed upgrade kept the shared lock";
    EXPECT_EQ(lock(second_, 0, F_UNLCK), 0);
    EXPECT_EQ(lock(first_, 0, F_WRLCK), 0) << "alone, shared turns exclusive";
    EXPECT_EQ(lock(first_, 0, F_UNLCK), 0);
    EXPECT_EQ(lock(second_, 0, F_WRLCK), 0) << "unlocked means free";
}

TEST_F(Win32PosixTest, ReopenedDescriptorForgetsTheLocksOfTheClosedFile)
{
    ASSERT_EQ(lock(first_, 0, F_RDLCK), 0);
    const int number = first_;
    close(first_);
    first_ = open(path_.c_str(), O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(first_, 0);
    if (first_ != number)
        GTEST_SKIP() << "the descriptor number was not reused";
    ASSERT_EQ(lock(first_, 0, F_RDLCK), 0) << "a shared lock is taken, not assumed";
    EXPECT_EQ(lock(second_, 0, F_WRLCK), EAGAIN);
}

TEST_F(Win32PosixTest, LockedBytesStayReadableAndWritable)
{
    // The recovery code keeps its count in the bytes that it locks, and
    // Windows refuses I/O on locked bytes (Wine does not enforce that, so
    // there this passes either way).
    ASSERT_EQ(lock(first_, 0, F_RDLCK), 0);
    ASSERT_EQ(lock(second_, 1, F_WRLCK), 0);
    const std::uint64_t written = 0x0102030405060708u;
    ASSERT_EQ(pwrite(second_, &written, sizeof written, 0), static_cast<ssize_t>(sizeof written));
    std::uint64_t read_back = 0;
    ASSERT_EQ(pread(first_, &read_back, sizeof read_back, 0), static_cast<ssize_t>(sizeof read_back));
    EXPECT_EQ(read_back, written);
    EXPECT_EQ(pread(first_, &read_back, sizeof read_back, 64), 0) << "past the end";
}

TEST(Win32PosixKill, SignalZeroTellsWhetherAProcessExists)
{
    EXPECT_EQ(kill(getpid(), 0), 0);
    // Process identifiers are multiples of 4; this one is never handed out.
    EXPECT_EQ(kill(static_cast<pid_t>(0x7ffffffe), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(kill(getpid(), SIGTERM), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
