// Old install bases are pruned only when nothing uses them.

#include "src/main/cpp/install_base_pruning.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/install_base.h"
#include "src/main/cpp/util/file.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/temp_dir.h"

namespace tamso {
namespace {

const time_t kDay = 24 * 3600;

std::string Key(char c) { return std::string(31, '0') + c; }

bool SetMtime(const std::string& path, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Builds an output user root below `root`, with an install base for each
// way of being in use and for each way of not being, prunes it, and returns
// what came out other than expected ("" when everything did). Runs as any
// user: nothing in it asks for root.
std::string PruneAndCompare(const std::string& root) {
  const std::string install = root + "/install";
  auto base = [&](const std::string& name) { return install + "/" + name; };
  const time_t now = time(nullptr);
  const std::string own = Key('0');
  const std::string jar = "/_embedded_binaries/velto-server.jar";
  std::vector<std::unique_ptr<tamso_test::StandingChild>> users;
  std::string errors;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) errors += what + "\n";
  };

  struct Case {
    std::string name;
    time_t age;
    bool kept;
    std::string what;
  };
  const std::vector<Case> cases = {
      {own, 40 * kDay, true, "the pruning launcher's own"},
      {Key('1'), 40 * kDay, false, "unused for 40 days"},
      {Key('2'), 29 * kDay, true, "used 29 days ago"},
      {Key('3'), 40 * kDay, true, "an output base links to it"},
      {Key('4'), 40 * kDay, true, "a launcher holds its lock"},
      {Key('5'), 40 * kDay, true, "a process has its jar open"},
      {Key('6'), 40 * kDay, true, "a process has its jar mapped"},
      {Key('7'), 40 * kDay, true, "a process runs a program in it"},
      {"not-an-install-key", 40 * kDay, true, "a name that is not a key"},
  };
  for (const Case& c : cases) {
    if (!tamso_util::MakeDirectories(base(c.name) + "/_embedded_binaries/bin",
                                     0755) ||
        !tamso_util::WriteFile("jar", base(c.name) + jar, 0755)) {
      return "cannot make " + c.name;
    }
  }
  std::string sleep_program;
  if (!tamso_util::ReadFile("/bin/sleep", &sleep_program) ||
      !tamso_util::WriteFile(sleep_program,
                             base(Key('7')) + "/_embedded_binaries/bin/sleep",
                             0755)) {
    return "cannot copy /bin/sleep";
  }
  // What lies beside the unused one: its class archive and a dump's
  // leftovers go with it; of its copies, only an abandoned one.
  const std::string host = ExtractionHostName();
  const std::string dead_copy = base(Key('1') + ".tmp." + host + ".4194305");
  const std::string live_copy = base(Key('1') + ".tmp.elsewhere.example.9");
  for (const std::string& dir :
       {dead_copy, live_copy, base(Key('1') + ".jsa.tmp.12.d")}) {
    if (!tamso_util::MakeDirectories(dir + "/_embedded_binaries", 0755)) {
      return "cannot make " + dir;
    }
  }
  for (const std::string& file :
       {base(Key('1') + ".jsa"), base(Key('1') + ".jsa.tmp.12")}) {
    if (!tamso_util::WriteFile("jsa", file, 0644)) return "cannot write jsa";
  }
  // Class archives of install bases that are gone: an old one and a new one.
  const std::string old_orphan = base(Key('8') + ".jsa");
  const std::string new_orphan = base(Key('9') + ".jsa");
  // A link in an install base's place, to a directory that is not one.
  const std::string elsewhere = root + "/elsewhere";
  if (!tamso_util::WriteFile("jsa", old_orphan, 0644) ||
      !tamso_util::WriteFile("jsa", new_orphan, 0644) ||
      !SetMtime(old_orphan, now - 40 * kDay) ||
      !tamso_util::MakeDirectories(elsewhere, 0755) ||
      !tamso_util::WriteFile("keep", elsewhere + "/keep", 0644) ||
      symlink(elsewhere.c_str(), base(Key('a')).c_str()) != 0 ||
      !SetMtime(base(Key('a')), now - 40 * kDay)) {
    return "cannot make the orphans";
  }
  // Output bases: one links to Key('3'); another's link leads nowhere.
  if (!tamso_util::MakeDirectories(root + "/0123456789abcdef0123456789abcdef",
                                   0755) ||
      !tamso_util::MakeDirectories(root + "/fedcba9876543210fedcba9876543210",
                                   0755) ||
      symlink(base(Key('3')).c_str(),
              (root + "/0123456789abcdef0123456789abcdef/install").c_str()) !=
          0 ||
      symlink(base(Key('e')).c_str(),
              (root + "/fedcba9876543210fedcba9876543210/install").c_str()) !=
          0) {
    return "cannot make the output bases";
  }

  const std::string lock_dir = base(Key('4'));
  users.emplace_back(new tamso_test::StandingChild([lock_dir] {
    const int fd = open(lock_dir.c_str(), O_RDONLY | O_DIRECTORY);
    return fd >= 0 && flock(fd, LOCK_SH) == 0;
  }));
  const std::string open_jar = base(Key('5')) + jar;
  users.emplace_back(new tamso_test::StandingChild(
      [open_jar] { return open(open_jar.c_str(), O_RDONLY) >= 0; }));
  const std::string mapped_jar = base(Key('6')) + jar;
  users.emplace_back(new tamso_test::StandingChild([mapped_jar] {
    const int fd = open(mapped_jar.c_str(), O_RDONLY);
    const bool mapped = fd >= 0 && mmap(nullptr, 3, PROT_READ, MAP_PRIVATE, fd,
                                        0) != MAP_FAILED;
    close(fd);
    return mapped;
  }));
  const std::string program = base(Key('7')) + "/_embedded_binaries/bin/sleep";
  users.emplace_back(new tamso_test::StandingChild([program] {
    // The child of this one runs the program; this one waits with it.
    const pid_t pid = fork();
    if (pid == 0) {
      execl(program.c_str(), "sleep", "120", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once the exec has happened.
    for (int i = 0; i < 2000; ++i) {
      char exe[4096];
      const ssize_t n = readlink(
          ("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof(exe));
      if (n > 0 && std::string(exe, n) == program) return true;
      usleep(5000);
    }
    return false;
  }));
  for (const auto& user : users) check(user->ready(), "a user did not start");
  for (const Case& c : cases) {
    check(SetMtime(base(c.name), now - c.age), "cannot age " + c.name);
  }

  PruneInstallBases(root, base(own), now);

  for (const Case& c : cases) {
    check(tamso_util::PathExists(base(c.name) + jar) == c.kept,
          c.what + (c.kept ? ": removed" : ": kept"));
  }
  check(!tamso_util::PathExists(base(Key('1') + ".jsa")), "its .jsa kept");
  check(!tamso_util::PathExists(base(Key('1') + ".jsa.tmp.12")),
        "its .jsa.tmp kept");
  check(!tamso_util::PathExists(base(Key('1') + ".jsa.tmp.12.d")),
        "its .jsa.tmp.d kept");
  check(!tamso_util::PathExists(dead_copy), "its abandoned copy kept");
  check(tamso_util::PathExists(live_copy), "another host's fresh copy removed");
  check(!tamso_util::PathExists(old_orphan), "an old orphaned .jsa kept");
  check(tamso_util::PathExists(new_orphan), "a new orphaned .jsa removed");
  check(tamso_util::PathExists(elsewhere + "/keep"), "followed a link");
  // Nor under the name it was moved to for its removal.
  check(!tamso_util::PathExists(
            base(Key('1') + ".tmp." + host + "." + std::to_string(getpid()))),
        "left behind under another name");
  return errors;
}

class InstallBasePruningTest : public ::testing::Test {
 protected:
  tamso_test::TempDir tmp_;
};

TEST_F(InstallBasePruningTest, OnlyWhatNothingUsesIsRemoved) {
  EXPECT_EQ(PruneAndCompare(tmp_.Path("root")), "");
}

TEST_F(InstallBasePruningTest, OnlyWhatNothingUsesIsRemovedAlsoForAUser) {
  // The processes that can be seen are the user's own.
  const std::string root = tmp_.Path("user");
  ASSERT_TRUE(tamso_util::MakeDirectories(root, 0755));
  ASSERT_EQ(chown(root.c_str(), 65534, 65534), 0);
  tamso_test::ChildResult r = tamso_test::RunInChild(
      [&] {
        if (!tamso_test::DropPrivileges()) return std::string("cannot drop");
        // Dumpable again, as after an exec: a server or a launcher of the
        // user shows its files in /proc to the user.
        if (prctl(PR_SET_DUMPABLE, 1) != 0) return std::string("not dumpable");
        return PruneAndCompare(root + "/root");
      },
      60000);
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(r.value, "");
}

TEST_F(InstallBasePruningTest, ADirectoryTheUserChoseIsNeverSearched) {
  const time_t now = time(nullptr);
  const std::string chosen = tmp_.Path("chosen");
  for (char c : {'0', '1'}) {
    ASSERT_TRUE(tamso_util::MakeDirectories(chosen + "/" + Key(c), 0755));
    ASSERT_TRUE(SetMtime(chosen + "/" + Key(c), now - 40 * kDay));
  }
  // The install base is not in "<output user root>/install".
  PruneInstallBases(tmp_.Path("root"), chosen + "/" + Key('0'), now);
  EXPECT_TRUE(tamso_util::PathExists(chosen + "/" + Key('1')));
  ASSERT_TRUE(tamso_util::MakeDirectories(tmp_.Path("root/install"), 0755));
  PruneInstallBases(tmp_.Path("root"), tmp_.Path("root/install/") + Key('0'),
                    now);
  EXPECT_TRUE(tamso_util::PathExists(chosen + "/" + Key('1')));
}

TEST_F(InstallBasePruningTest, UseIsRecordedWhenTheRecordIsADayOff) {
  const time_t now = time(nullptr);
  struct Case {
    const char* what;
    time_t mtime;
    bool written;
  } cases[] = {
      {"an hour ago", now - 3600, false},
      {"two days ago", now - 2 * kDay, true},
      {"two days ahead", now + 2 * kDay, true},
  };
  const std::string dir = tmp_.Path("ib");
  ASSERT_TRUE(tamso_util::MakeDirectories(dir, 0755));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(SetMtime(dir, c.mtime));
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(RecordInstallBaseUse(fd, now), c.written);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    if (c.written) {
      EXPECT_LE(labs(st.st_mtime - now), 60);
    } else {
      EXPECT_EQ(st.st_mtime, c.mtime);
    }
  }
}

}  // namespace
}  // namespace tamso
