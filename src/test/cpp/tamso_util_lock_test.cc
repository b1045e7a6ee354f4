// The output-base lock between real processes.

#include "src/main/cpp/tamso_util_lock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "src/main/cpp/tamso_util_process.h"
#include "src/main/cpp/util/file.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/slurp.h"
#include "src/test/cpp/test_support/temp_dir.h"
#include "src/test/cpp/test_support/wait.h"

namespace tamso {
namespace {

using tamso_test::ChildResult;
using tamso_test::NowMs;
using tamso_test::RunInChild;
using tamso_test::Slurp;
using tamso_test::TempDir;
using tamso_test::WaitFor;

// A child process running `fn`, with a pipe to it (`to_child`, its stdin)
// and its stderr readable piece by piece. Killed and reaped at destruction.
class Child {
 public:
  explicit Child(const std::function<void()>& fn) {
    int in[2], err[2];
    if (pipe(in) != 0 || pipe(err) != 0) return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(err[1], STDERR_FILENO);
      close(in[0]);
      close(in[1]);
      close(err[0]);
      close(err[1]);
      fn();
      _exit(0);
    }
    close(in[0]);
    close(err[1]);
    to_child_ = in[1];
    err_ = err[0];
  }
  ~Child() {
    if (to_child_ >= 0) close(to_child_);
    if (err_ >= 0) close(err_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  pid_t pid() const { return pid_; }

  // Tells the child to go on (it reads a byte, or end of file, from stdin).
  void Release() {
    // A byte, not just end of file: later children hold copies of this end.
    if (write(to_child_, "g", 1) != 1) ADD_FAILURE() << "cannot release";
    close(to_child_);
    to_child_ = -1;
  }

  // Reads stderr until it contains `text`, its end, or the deadline.
  bool ReadErrUntil(const std::string& text, int timeout_ms = 10000) {
    int64_t deadline = NowMs() + timeout_ms;
    while (err_text_.find(text) == std::string::npos) {
      int64_t left = deadline - NowMs();
      if (left <= 0) return false;
      struct pollfd pfd = {err_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
      char buf[512];
      ssize_t n = read(err_, buf, sizeof(buf));
      if (n <= 0) return false;
      err_text_.append(buf, n);
    }
    return true;
  }

  // Reads stderr to its end (bounded).
  void ReadErrToEnd(int timeout_ms = 10000) {
    ReadErrUntil(std::string(1, '\0'), timeout_ms);
  }

  // Waits (bounded) for the child to end; its wait status.
  int Wait() {
    int status = -1;
    WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    reaped_ = true;
    return status;
  }

  const std::string& err_text() const { return err_text_; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int err_ = -1;
  bool reaped_ = false;
  std::string err_text_;
};

// Holds the lock on `base` until released, announcing "locked" on stderr.
void HoldLock(const std::string& base) {
  TamsoLock lock;
  AcquireLock(base, false, true, &lock);
  if (write(STDERR_FILENO, "locked\n", 7) != 7) _exit(1);
  char c;
  while (read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
  }
  ReleaseLock(&lock);
}

// Who holds the lock region, as another process sees it: 0 when free.
pid_t LockHolder(const std::string& base) {
  int fd = open((base + "/lock").c_str(), O_RDWR);
  if (fd < 0) return -1;
  struct flock query;
  memset(&query, 0, sizeof(query));
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = 0;
  query.l_len = 4096;
  int result = fcntl(fd, F_GETLK, &query);
  close(fd);
  if (result != 0) return -1;
  return query.l_type == F_UNLCK ? 0 : query.l_pid;
}

TEST(LockTest, FreeLockIsTakenAtOnceAndRecordsItsOwner) {
  // The new text is written over the old one: whatever was there before,
  // nothing of it may remain.
  const struct {
    const char* what;
    bool exists;
    std::string old_text;
  } kCases[] = {
      {"no file", false, ""},
      {"an empty file", true, ""},
      {"a shorter text", true, "owner=launcher\npid=1\ntty=\n"},
      {"a longer text", true, std::string(300, 'x') + "\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    if (c.exists) tmp.WriteFile("lock", c.old_text);
    ChildResult r = RunInChild([&] {
      int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, STDIN_FILENO);  // no terminal: empty tty line
      TamsoLock lock;
      uint64_t waited = AcquireLock(tmp.path(), false, true, &lock);
      return std::to_string(waited) + " " + std::to_string(getpid());
    });
    ASSERT_TRUE(r.Exited(0)) << r.err;
    std::string child_pid = r.value.substr(r.value.find(' ') + 1);
    EXPECT_EQ("0", r.value.substr(0, r.value.find(' ')));
    EXPECT_EQ("", r.err);
    EXPECT_EQ("owner=launcher\npid=" + child_pid + "\ntty=\n",
              Slurp(tmp.Path("lock")));
  }
}

TEST(LockTest, LinkInPlaceOfTheLockFileIsRefusedAndItsTargetKept) {
  TempDir tmp;
  tmp.WriteFile("precious", "precious\n");
  ASSERT_EQ(0, symlink(tmp.Path("precious").c_str(), tmp.Path("lock").c_str()));
  ChildResult r = RunInChild([&] {
    TamsoLock lock;
    AcquireLock(tmp.path(), false, true, &lock);
    return std::string("acquired");
  });
  EXPECT_TRUE(r.Exited(36)) << r.status;
  EXPECT_EQ("", r.value);
  EXPECT_EQ("Error: cannot open lockfile '" + tmp.Path("lock") +
                "' for writing: (error: " + std::to_string(ELOOP) +
                "): " + strerror(ELOOP) + "\n",
            r.err);
  EXPECT_EQ("precious\n", Slurp(tmp.Path("precious")));
}

TEST(LockTest, BusyLockIsRefusedWithoutBlocking) {
  TempDir tmp;
  Child holder([&] { HoldLock(tmp.path()); });
  ASSERT_TRUE(holder.ReadErrUntil("locked\n"));

  ChildResult r = RunInChild([&] {
    TamsoLock lock;
    AcquireLock(tmp.path(), false, false, &lock);
    return std::string("acquired");
  });
  EXPECT_TRUE(r.Exited(2)) << r.status;
  EXPECT_EQ("", r.value);
  EXPECT_EQ("Another command is running (pid=" + std::to_string(holder.pid()) +
                "). Exiting immediately.\n",
            r.err);
}

// Taking another output base's lock for a moment: never waiting, never
// creating, writing or following a link.
TEST(LockTest, TryingTheLockOfAnotherBaseWaitsForNothingAndWritesNothing) {
  TempDir tmp;
  TamsoLock lock;
  EXPECT_FALSE(TryAcquireLock(tmp.path(), &lock));
  EXPECT_FALSE(tamso_util::PathExists(tmp.Path("lock")));

  tmp.WriteFile("precious", "precious\n");
  ASSERT_EQ(0, symlink(tmp.Path("precious").c_str(), tmp.Path("lock").c_str()));
  EXPECT_FALSE(TryAcquireLock(tmp.path(), &lock));
  ASSERT_EQ(0, unlink(tmp.Path("lock").c_str()));

  tmp.WriteFile("lock", "owner=launcher\npid=1\ntty=\n");
  {
    Child holder([&] { HoldLock(tmp.path()); });
    ASSERT_TRUE(holder.ReadErrUntil("locked\n"));
    const std::string held = Slurp(tmp.Path("lock"));
    EXPECT_FALSE(TryAcquireLock(tmp.path(), &lock));
    EXPECT_EQ(-1, lock.lock_fd);
    holder.Release();
    holder.Wait();
    ASSERT_TRUE(TryAcquireLock(tmp.path(), &lock));
    // Held: another process sees us as its holder. (Reading the file here
    // would drop the lock: any close of it does.)
    ChildResult r = RunInChild([&] {
      return std::to_string(LockHolder(tmp.path())) + " " +
             Slurp(tmp.Path("lock"));
    });
    EXPECT_EQ(std::to_string(getpid()) + " " + held, r.value);
  }
  ReleaseLock(&lock);
  EXPECT_EQ(0, LockHolder(tmp.path()));
}

TEST(LockTest, BusyLockIsWaitedForWithAMessage) {
  TempDir tmp;
  Child holder([&] { HoldLock(tmp.path()); });
  ASSERT_TRUE(holder.ReadErrUntil("locked\n"));

  Child waiter([&] {
    TamsoLock lock;
    uint64_t waited = AcquireLock(tmp.path(), false, true, &lock);
    std::string report = "waited " + std::to_string(waited) + "\n";
    if (write(STDERR_FILENO, report.data(), report.size()) < 0) _exit(1);
  });
  std::string waiting =
      "Another command is running (pid = " + std::to_string(holder.pid()) +
      ").  Waiting for it to complete...";
  ASSERT_TRUE(waiter.ReadErrUntil(waiting)) << waiter.err_text();
  // Still waiting: the message has no line end yet.
  EXPECT_EQ(waiting, waiter.err_text());
  EXPECT_EQ(holder.pid(), LockHolder(tmp.path()));

  // Hold on a little longer so that the wait is measurable.
  struct timespec pause = {0, 50 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  holder.Release();
  int status = waiter.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  waiter.ReadErrToEnd();
  const std::string& err = waiter.err_text();
  ASSERT_EQ(0u, err.find(waiting + "\nwaited ")) << err;
  long waited = std::stol(err.substr(waiting.size() + 8));
  EXPECT_GT(waited, 0);
  EXPECT_EQ("owner=launcher\npid=" + std::to_string(waiter.pid()) + "\ntty=\n",
            Slurp(tmp.Path("lock")));
}

// The holder of the lock on `base` as a forked process sees it: our own
// record locks never conflict with us, and a fork does not inherit them.
pid_t HolderSeenFromAnotherProcess(const std::string& base) {
  ChildResult r = RunInChild([&] { return std::to_string(LockHolder(base)); });
  return r.Exited(0) ? std::stoi(r.value) : -2;
}

// The record gives the lock up when it goes; moving it hands the lock on,
// and the emptied source releases nothing when it goes in turn.
TEST(LockTest, LockRecordReleasesItselfAndMovesAsOne) {
  TempDir a;
  TempDir b;
  const pid_t self = getpid();
  {
    TamsoLock lock;
    AcquireLock(a.path(), false, true, &lock);
    EXPECT_EQ(self, HolderSeenFromAnotherProcess(a.path()));
  }
  EXPECT_EQ(0, HolderSeenFromAnotherProcess(a.path())) << "not released";

  TamsoLock on_a;
  AcquireLock(a.path(), false, true, &on_a);
  {
    TamsoLock moved(std::move(on_a));
    EXPECT_EQ(-1, on_a.lock_fd);
    ReleaseLock(&on_a);  // an empty record: nothing to drop
    EXPECT_EQ(self, HolderSeenFromAnotherProcess(a.path()));

    TamsoLock on_b;
    AcquireLock(b.path(), false, true, &on_b);
    on_b = std::move(moved);  // gives up b, takes over a
    EXPECT_EQ(0, HolderSeenFromAnotherProcess(b.path()));
    EXPECT_EQ(self, HolderSeenFromAnotherProcess(a.path()));
  }
  EXPECT_EQ(0, HolderSeenFromAnotherProcess(a.path()));

  // Released by hand, the record must not close the descriptor number again
  // when it goes: by then it may belong to someone else.
  int reused;
  {
    TamsoLock lock;
    AcquireLock(a.path(), false, true, &lock);
    ReleaseLock(&lock);
    reused = open("/dev/null", O_RDONLY);
    ASSERT_GE(reused, 0);
  }
  EXPECT_NE(-1, fcntl(reused, F_GETFD)) << "closed twice";
  close(reused);
}

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Taking the lock again through a record that holds it keeps one
// descriptor, and the lock stays held.
TEST(LockTest, ReacquiringThroughAHeldRecordLeavesNoStrayDescriptor) {
  TempDir tmp;
  const int before = OpenDescriptors();
  TamsoLock lock;
  AcquireLock(tmp.path(), false, true, &lock);
  AcquireLock(tmp.path(), false, true, &lock);
  EXPECT_EQ(before + 1, OpenDescriptors());
  EXPECT_EQ(getpid(), HolderSeenFromAnotherProcess(tmp.path()));
}

TEST(LockTest, OnlyBatchModeHandsTheLockToTheExecutedProgram) {
  for (bool batch : {true, false}) {
    TempDir tmp;
    Child launcher([&] {
      TamsoLock lock;
      AcquireLock(tmp.path(), batch, true, &lock);
      ExecuteProgram("/bin/sleep", {"sleep", "60"});
    });
    std::string comm = "/proc/" + std::to_string(launcher.pid()) + "/comm";
    ASSERT_TRUE(WaitFor([&] { return Slurp(comm) == "sleep\n"; }))
        << "batch=" << batch;
    EXPECT_EQ(batch ? launcher.pid() : 0, LockHolder(tmp.path()))
        << "batch=" << batch;
    if (batch) {
      // Another launcher is told that the program, our pid, holds it.
      ChildResult r = RunInChild([&] {
        TamsoLock lock;
        AcquireLock(tmp.path(), false, false, &lock);
        return std::string("acquired");
      });
      EXPECT_TRUE(r.Exited(2));
      EXPECT_EQ(
          "Another command is running (pid=" + std::to_string(launcher.pid()) +
              "). Exiting immediately.\n",
          r.err);
    }
  }
}

}  // namespace
}  // namespace tamso
