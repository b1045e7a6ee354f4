#include "src/main/cpp/util/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <utility>

#include "gtest/gtest.h"

namespace tamso_util {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Closed once, by the owner that holds it last: never by one it was moved
// or released from, whose old number may name another file by then.
TEST(UniqueFdTest, ClosesOnceByItsLastOwner) {
  const int n = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(n, 0);
  const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  {
    UniqueFd first(n);
    UniqueFd second(std::move(first));
    UniqueFd last;
    last = std::move(second);
    EXPECT_FALSE(first.valid());
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(n, last.get());
    EXPECT_TRUE(IsOpen(n));
    last.Reset();
    EXPECT_FALSE(IsOpen(n));
    // The number goes to another file while the emptied owners live on.
    ASSERT_EQ(n, dup2(other, n));
  }
  EXPECT_TRUE(IsOpen(n));
  {
    UniqueFd released(n);
    EXPECT_EQ(n, released.Release());
  }
  EXPECT_TRUE(IsOpen(n));
  {
    UniqueFd closed(n);
    EXPECT_EQ(0, closed.Close());
    EXPECT_FALSE(IsOpen(n));
    EXPECT_EQ(0, closed.Close());  // nothing held any more
    ASSERT_EQ(n, dup2(other, n));
  }
  EXPECT_TRUE(IsOpen(n));
  {
    UniqueFd replaced(n);
    replaced.Reset(other);
    EXPECT_FALSE(IsOpen(n));
    EXPECT_TRUE(IsOpen(other));
  }
  EXPECT_FALSE(IsOpen(other));
}

// What the caller reports is the failure it met, also when the close fails
// (as a close on a network file system may); Close() is the one way that
// tells of the close itself.
TEST(UniqueFdTest, KeepsErrnoAcrossItsClose) {
  struct Case {
    const char* what;
    int fd;
  };
  const Case cases[] = {
      {"a close that succeeds", open("/dev/null", O_RDONLY | O_CLOEXEC)},
      {"a close that fails", INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.fd, 0);
    {
      UniqueFd owner(c.fd);
      errno = ENOSPC;
    }
    EXPECT_EQ(ENOSPC, errno);
  }
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  UniqueFd owner(INT_MAX);
  errno = ENOSPC;
  owner.Reset(fd);
  EXPECT_EQ(ENOSPC, errno);
  CloseKeepingErrno(INT_MAX);
  EXPECT_EQ(ENOSPC, errno);

  UniqueFd failing(INT_MAX);
  EXPECT_EQ(-1, failing.Close());
  EXPECT_EQ(EBADF, errno);
}

}  // namespace
}  // namespace tamso_util
