// The parts of the test support whose faults other tests would not show:
// scratch directories left behind, and children that outlive their bound.

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/processes.h"
#include "src/test/cpp/test_support/slurp.h"
#include "src/test/cpp/test_support/temp_dir.h"
#include "src/test/cpp/test_support/wait.h"

namespace tamso_test {
namespace {

// Directories locked inside locked directories, as a permission test leaves
// them. Root reads through any mode, so the removal runs as another user.
TEST(RemoveTreeTest, RemovesDirectoriesLockedInsideLockedOnes) {
  TempDir tmp;
  const std::string tree = tmp.Path("tree");
  ASSERT_EQ(0, mkdir(tree.c_str(), 0777));
  ASSERT_EQ(0, chmod(tree.c_str(), 0777));
  const ChildResult r = RunInChild([&]() -> std::string {
    if (!DropPrivileges()) return "cannot drop privileges";
    std::string dir = tree;
    for (const char* name : {"/a", "/b", "/c"}) {
      dir += name;
      if (mkdir(dir.c_str(), 0755) != 0) return "mkdir " + dir;
      WriteFile(dir + "/file", "x");
    }
    for (std::string d = dir; d != tree; d = d.substr(0, d.rfind('/'))) {
      chmod(d.c_str(), 0);
    }
    return RemoveTree(tree + "/a") ? "removed" : "left";
  });
  EXPECT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ("removed", r.value);
  EXPECT_FALSE(Exists(tree + "/a"));
}

// Deeper than a path may be, and gone without a trace afterwards.
TEST(DeepDirTest, IsLongerThanAPathAndLeavesNothing) {
  TempDir tmp;
  {
    DeepDir deep(tmp.path(), 5000);
    const ChildResult r = RunInChild([&]() -> std::string {
      char buffer[4096];
      if (fchdir(deep.fd()) != 0) return "fchdir";
      return getcwd(buffer, sizeof(buffer)) == nullptr && errno == ERANGE
                 ? "too long"
                 : "fits";
    });
    EXPECT_EQ("too long", r.value);
  }
  DIR* dir = opendir(tmp.path().c_str());
  ASSERT_NE(nullptr, dir);
  int entries = 0;
  while (readdir(dir) != nullptr) ++entries;
  closedir(dir);
  EXPECT_EQ(2, entries) << "more than . and ..";
}

TEST(RemoveTreeTest, RemovesLinksButNotWhatTheyPointTo) {
  TempDir tmp;
  tmp.WriteFile("outside/keep", "kept");
  tmp.MakeDirs("tree/sub");
  ASSERT_EQ(0, symlink(tmp.Path("outside").c_str(),
                       tmp.Path("tree/sub/link").c_str()));
  EXPECT_TRUE(RemoveTree(tmp.Path("tree")));
  EXPECT_FALSE(Exists(tmp.Path("tree")));
  EXPECT_EQ("kept", Slurp(tmp.Path("outside/keep")));
}

// A missing file and an empty one look alike to most callers, but not to
// all: the reader tells them apart when asked.
TEST(SlurpTest, TellsUnreadableFromEmpty) {
  TempDir tmp;
  tmp.WriteFile("empty", "");
  tmp.MakeDirs("dir");
  std::string content = "old";
  EXPECT_TRUE(Slurp(tmp.Path("empty"), &content));
  EXPECT_EQ("", content);
  EXPECT_EQ("", Slurp(tmp.Path("empty"), "<unreadable>"));
  for (const char* name : {"missing", "dir"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Slurp(tmp.Path(name), &content));
    EXPECT_EQ("<unreadable>", Slurp(tmp.Path(name), "<unreadable>"));
    EXPECT_EQ("", Slurp(tmp.Path(name)));
  }
}

// What the child leaves in its group goes with it, also when it is killed
// for running too long; the short bound is what is under test.
TEST(RunInChildTest, AChildPastItsBoundIsKilledWithItsGroup) {
  TempDir tmp;
  const std::string pid_file = tmp.Path("grandchild");
  const ChildResult r = RunInChild(
      [&] {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
          pause();
          _exit(0);
        }
        WriteFile(pid_file, std::to_string(grandchild));
        pause();
      },
      500);
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(SIGKILL, r.signal);
  const std::string grandchild = Slurp(pid_file);
  ASSERT_NE("", grandchild);
  // Gone, or a zombie its new parent has yet to reap.
  EXPECT_TRUE(WaitFor([&] {
    ProcessInfo p;
    return !ReadProcess(std::stoi(grandchild), &p) || p.state == 'Z';
  }));
}

// A standing child reports whether its setup worked, and when it is ended,
// what it started goes with it.
TEST(StandingChildTest, EndsWithWhatItStartedAndTellsAFailedSetup) {
  TempDir tmp;
  const std::string pid_file = tmp.Path("grandchild");
  std::string grandchild;
  {
    StandingChild child([&] {
      const pid_t pid = fork();
      if (pid == 0) {
        pause();
        _exit(0);
      }
      WriteFile(pid_file, std::to_string(pid));
      return true;
    });
    ASSERT_TRUE(child.ready());
    grandchild = Slurp(pid_file);
    ASSERT_NE("", grandchild);
    EXPECT_TRUE(IsOursAndAlive(child.pid()));
  }
  EXPECT_TRUE(WaitFor([&] {
    ProcessInfo p;
    return !ReadProcess(std::stoi(grandchild), &p) || p.state == 'Z';
  }));

  StandingChild failed([] { return false; });
  EXPECT_FALSE(failed.ready());

  // A text comes back whole, line breaks too, while a process the setup
  // started still holds the pipe it came through.
  StandingChild answered([] {
    if (fork() == 0) {
      pause();
      _exit(0);
    }
    return std::string("two\nlines");
  });
  EXPECT_TRUE(answered.ready());
  EXPECT_EQ("two\nlines", answered.said());
}

TEST(RunInChildTest, ReportsWhatTheChildWroteReturnedAndHowItEnded) {
  const ChildResult answered = RunInChild([] {
    fputs("out", stdout);
    fputs("err", stderr);
    return std::string("value");
  });
  EXPECT_TRUE(answered.Exited(0));
  EXPECT_FALSE(answered.timed_out);
  EXPECT_EQ("out", answered.out);
  EXPECT_EQ("err", answered.err);
  EXPECT_EQ("value", answered.value);

  const ChildResult exited = RunInChild([] { _exit(7); });
  EXPECT_TRUE(exited.Exited(7));
  EXPECT_EQ("", exited.value);
}

// A recorded pid is signalled only while it names a live process of ours:
// once reaped, the number may belong to another test's process.
TEST(IsOursAndAliveTest, OnlyLiveDescendantsAreOurs) {
  EXPECT_FALSE(IsOursAndAlive(1));
  EXPECT_FALSE(IsOursAndAlive(0));

  // Leads a group of its own until killed (or for a minute at most).
  const auto sleep_in_own_group = [] {
    setpgid(0, 0);
    alarm(60);
    pause();
    _exit(0);
  };
  const pid_t child = fork();
  if (child == 0) sleep_in_own_group();
  ASSERT_GT(child, 0);
  setpgid(child, child);
  EXPECT_TRUE(IsOursAndAlive(child));
  ASSERT_EQ(0, kill(child, SIGKILL));
  EXPECT_TRUE(WaitFor([&] { return !IsOursAndAlive(child); }));
  EXPECT_FALSE(KillGroupIfOurs(child));  // a zombie
  waitpid(child, nullptr, 0);

  // An orphan is adopted by an ancestor's reaper: alive, but not ours.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const pid_t parent = fork();
  if (parent == 0) {
    const pid_t orphan = fork();
    if (orphan == 0) sleep_in_own_group();
    (void)!write(fds[1], &orphan, sizeof(orphan));
    _exit(0);
  }
  close(fds[1]);
  pid_t orphan = -1;
  ASSERT_EQ(static_cast<ssize_t>(sizeof(orphan)),
            read(fds[0], &orphan, sizeof(orphan)));
  close(fds[0]);
  waitpid(parent, nullptr, 0);
  ASSERT_GT(orphan, 0);
  ASSERT_EQ(0, kill(orphan, 0));
  EXPECT_FALSE(IsOursAndAlive(orphan));
  EXPECT_FALSE(KillGroupIfOurs(orphan));
  EXPECT_EQ(0, kill(orphan, 0)) << "it was killed";
  kill(orphan, SIGKILL);
}

}  // namespace
}  // namespace tamso_test
