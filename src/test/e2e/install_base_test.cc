// Extraction and verification of the install base by the real launcher.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/processes.h"
#include "src/test/cpp/test_support/slurp.h"
#include "src/test/cpp/test_support/temp_dir.h"
#include "src/test/e2e/driver_e2e.h"
#include "src/test/e2e/e2e_fixture.h"

namespace velto_e2e {
namespace {

using tamso_test::ChildResult;
using tamso_test::Slurp;
using ::testing::HasSubstr;

class InstallBaseE2eTest : public E2eTest {
 protected:
  std::vector<std::string> InstallDirEntries() {
    return ListDir(OutputUserRoot() + "/install");
  }
  std::string InstallBase() {
    for (const std::string& name : InstallDirEntries()) {
      if (name.find(".tmp.") == std::string::npos) {
        return OutputUserRoot() + "/install/" + name;
      }
    }
    return "";
  }
};

TEST_F(InstallBaseE2eTest, ExtractedFilesAreExecutableAndStampedInTheFuture) {
  umask(022);  // inherited by the launcher
  ChildResult r = Run({"build"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string ib = InstallBase();
  ASSERT_FALSE(ib.empty());
  EXPECT_EQ(ListDir(ib), std::vector<std::string>{"_embedded_binaries"});
  std::vector<std::string> files;
  FilesUnder(ib + "/_embedded_binaries", &files);
  ASSERT_FALSE(files.empty());
  const time_t nine_years = 9L * 365 * 24 * 3600;
  bool has_key = false;
  for (const std::string& file : files) {
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << file;
    EXPECT_GT(st.st_mtime, time(nullptr) + nine_years) << file;
    has_key |= file == ib + "/_embedded_binaries/install_base_key";
  }
  EXPECT_TRUE(has_key);
  // The output base links to the install base in use.
  char target[4096];
  ssize_t n =
      readlink((OutputBase() + "/install").c_str(), target, sizeof target);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(target, n), ib);
}

// The copy is renamed into place only once every file, its stamp and every
// directory entry leading to it are on disk: by one syncfs after the last
// stamp, or by an fsync of each after it, whichever the launcher chose.
TEST_F(InstallBaseE2eTest, TheCopyIsRenamedIntoPlaceOnlyOnceAllOfItIsOnDisk) {
  const std::string trace = TmpDir() + "/syscalls";
  LaunchOptions options;
  // The leak check stops the traced threads at exit, which it cannot under
  // strace, and then reports false leaks.
  options.env = {"LSAN_OPTIONS=detect_leaks=0"};
  options.exec_prefix = {"/bin/sh",
                         "-c",
                         "exec strace \"$@\"",
                         "sh",
                         "-qq",
                         "-y",
                         "-o",
                         trace,
                         "-e",
                         "trace=utime,utimensat,fsync,syncfs,rename"};
  ChildResult r = Run({"build"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string ib = InstallBase();
  ASSERT_FALSE(ib.empty());
  const std::string log = Slurp(trace);
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  // The rename of this launcher's copy into place: rename("<copy>", "<ib>").
  const std::string from = "rename(\"" + ib + ".tmp.";
  const std::string to = "\", \"" + ib + "\") = 0";
  size_t renamed = lines.size();
  std::string copy;
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t end = lines[i].find(to);
    if (lines[i].compare(0, from.size(), from) == 0 &&
        end != std::string::npos) {
      renamed = i;
      copy = lines[i].substr(8, end - 8);
    }
  }
  ASSERT_LT(renamed, lines.size()) << log;
  size_t last_stamp = lines.size();
  for (size_t i = 0; i < renamed; ++i) {
    if (lines[i].compare(0, 5, "utime") == 0 &&
        lines[i].find(copy + "/") != std::string::npos) {
      last_stamp = i;
    }
  }
  ASSERT_LT(last_stamp, renamed) << log;
  // What was synced between the last stamp and the rename: "fsync(3</p>)".
  std::set<std::string> fsynced;
  bool syncfs = false;
  for (size_t i = last_stamp + 1; i < renamed; ++i) {
    const std::string& line = lines[i];
    const size_t open = line.find('<');
    const size_t close = line.rfind(">) = 0");
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string path = line.substr(open + 1, close - open - 1);
    if (line.compare(0, 6, "fsync(") == 0) fsynced.insert(path);
    if (line.compare(0, 7, "syncfs(") == 0 &&
        path.compare(0, copy.size(), copy) == 0) {
      syncfs = true;
    }
  }
  if (syncfs) return;
  std::vector<std::string> files;
  FilesUnder(ib + "/_embedded_binaries", &files);
  ASSERT_FALSE(files.empty());
  std::set<std::string> wanted = {copy, copy + "/_embedded_binaries"};
  for (const std::string& file : files) {
    for (std::string p = copy + file.substr(ib.size()); p.size() > copy.size();
         p = p.substr(0, p.rfind('/'))) {
      wanted.insert(p);
    }
  }
  for (const std::string& path : wanted) {
    EXPECT_EQ(fsynced.count(path), 1u) << path << " not synced\n" << log;
  }
}

TEST_F(InstallBaseE2eTest, TouchedOrDeletedFilesMakeTheInstallationCorrupt) {
  ASSERT_EQ(Run({"build"}).exit_code, 0);
  const std::string ib = InstallBase();
  const std::string key = ib + "/_embedded_binaries/install_base_key";
  ASSERT_EQ(utime(key.c_str(), nullptr), 0);
  ChildResult touched = Run({"build"});
  EXPECT_EQ(touched.exit_code, 36);
  EXPECT_THAT(touched.err, HasSubstr("Error: corrupt installation: file '" +
                                     key + "' modified.  Please remove '" + ib +
                                     "' and try again.\n"));

  ASSERT_EQ(unlink(key.c_str()), 0);
  ChildResult deleted = Run({"build"});
  EXPECT_EQ(deleted.exit_code, 36);
  EXPECT_THAT(deleted.err, HasSubstr("Error: corrupt installation: file '" +
                                     key + "' missing. Please remove '" + ib +
                                     "' and try again.\n"));

  // Removing the install base repairs it.
  ASSERT_TRUE(tamso_test::RemoveTree(ib));
  ChildResult repaired = Run({"build"});
  EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
  EXPECT_THAT(repaired.err, HasSubstr("Extracting Velto installation...\n"));
}

TEST_F(InstallBaseE2eTest, ExplicitInstallBaseWithTrailingSlashesIsTheSame) {
  const std::string dir = TmpDir() + "/custom/ib";
  for (const char* spelling : {"/", "//", ""}) {
    SCOPED_TRACE(std::string("--install_base=<dir>") + spelling);
    ChildResult r = Run({"--install_base=" + dir + spelling, "build"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Extracted once, into the directory itself, and named alike everywhere.
    EXPECT_EQ(ListDir(TmpDir() + "/custom"), std::vector<std::string>{"ib"});
    EXPECT_TRUE(Exists(dir + "/_embedded_binaries/install_base_key"));
    EXPECT_TRUE(Contains(Records("server").back().GetAll("arg"),
                         "--install_base=" + dir));
  }
  EXPECT_EQ(Records("server").size(), 1u) << "restarted for the spelling";
}

TEST_F(InstallBaseE2eTest, AnEarlierReleasesCopyBeingWrittenIsLeftAlone) {
  // The install key, from a run on an output root of its own.
  const std::string probe = TmpDir() + "/probe";
  ASSERT_EQ(Run({"--output_user_root=" + probe, "build"}).exit_code, 0);
  const std::vector<std::string> keys = ListDir(probe + "/install");
  ASSERT_EQ(keys.size(), 1u);
  // An earlier release names its copy by its pid alone and may hold no
  // lock: while it writes, nothing shows that it is alive.
  const std::string copy =
      OutputUserRoot() + "/install/" + keys[0] + ".tmp.4194305";
  MakeDirs(copy + "/_embedded_binaries");
  WriteFile(copy + "/_embedded_binaries/velto-test-server.jar", "partial");

  ChildResult r = Run({"build"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Extracting Velto installation...\n"));
  EXPECT_EQ(Slurp(copy + "/_embedded_binaries/velto-test-server.jar"),
            "partial");
  EXPECT_EQ(InstallBase(), OutputUserRoot() + "/install/" + keys[0]);
}

void Age(const std::string& path, time_t seconds) {
  const time_t then = time(nullptr) - seconds;
  struct timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(InstallBaseE2eTest, InstallBasesUnusedForAMonthArePrunedUnlessInUse) {
  const time_t kDay = 24 * 3600;
  const std::string install = OutputUserRoot() + "/install";
  // A server of another build, on an output base outside the output user
  // root: no link there names its install base, but it has its jar open.
  LaunchOptions bulk;
  bulk.launcher = BulkLauncherPath();
  const std::string outside = TmpDir() + "/outside";
  ASSERT_EQ(Run({"--output_base=" + outside, "build"}, bulk).exit_code, 0);
  const std::string served = InstallBase();
  const int server = atoi(Slurp(outside + "/server/server.pid.txt").c_str());
  ASSERT_TRUE(ProcessExists(server));
  // Install bases of builds long gone: one that nothing names, with its
  // class archive, and one that an output base links to.
  const std::string unused = install + "/" + std::string(32, 'a');
  const std::string linked = install + "/" + std::string(32, 'b');
  for (const std::string& base : {unused, linked}) {
    MakeDirs(base + "/_embedded_binaries");
    WriteFile(base + "/_embedded_binaries/velto-server.jar", "old");
  }
  WriteFile(unused + ".jsa", "old");
  const std::string output_base = OutputUserRoot() + "/" + std::string(32, 'c');
  MakeDirs(output_base);
  ASSERT_EQ(symlink(linked.c_str(), (output_base + "/install").c_str()), 0);
  // This workspace used an earlier release until now, which records no use
  // of its own: its link was set 40 days ago.
  const std::string previous = install + "/" + std::string(32, 'd');
  MakeDirs(previous + "/_embedded_binaries");
  MakeDirs(OutputBase());
  ASSERT_EQ(symlink(previous.c_str(), (OutputBase() + "/install").c_str()), 0);
  for (const std::string& base : {served, unused, linked, previous}) {
    Age(base, 40 * kDay);
  }

  // This build extracts its own, and prunes what nothing uses.
  ChildResult r = Run({"build"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Extracting Velto installation...\n"));
  EXPECT_FALSE(Exists(unused));
  EXPECT_FALSE(Exists(unused + ".jsa"));
  EXPECT_TRUE(Exists(linked + "/_embedded_binaries/velto-server.jar"));
  EXPECT_TRUE(Exists(served + "/_embedded_binaries/velto-test-server.jar"));

  // A warm run writes nothing while the record of use is fresh; once it is
  // a day old, the run records its use and prunes again: the server gone,
  // its install base goes too.
  ASSERT_TRUE(tamso_test::KillGroupIfOurs(server));
  ASSERT_TRUE(WaitFor([&] { return !ProcessExists(server); }));
  const std::string own = OutputBase() + "/install";
  ChildResult warm = Run({"build"});
  ASSERT_EQ(warm.exit_code, 0) << warm.err;
  EXPECT_TRUE(Exists(served));
  Age(own, 2 * kDay);
  ChildResult next = Run({"build"});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_FALSE(Exists(served));
  EXPECT_TRUE(Exists(linked));
  // Moving this workspace's link away from the earlier release's install
  // base recorded that it was in use until then.
  EXPECT_TRUE(Exists(previous));
  struct stat st;
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_LT(time(nullptr) - st.st_mtime, kDay) << "use not recorded";
}

TEST_F(InstallBaseE2eTest, TwoLaunchersExtractingAtOnceBothSucceed) {
  // Different workspaces, so different output bases and no shared lock.
  const std::string other = TmpDir() + "/other";
  MakeDirs(other);
  WriteFile(other + "/WORKSPACE", "");
  std::unique_ptr<Launcher> a = Start({"build"});
  LaunchOptions in_other;
  in_other.cwd = other;
  std::unique_ptr<Launcher> b = Start({"build"}, in_other);
  ChildResult ra = a->Wait();
  ChildResult rb = b->Wait();
  EXPECT_EQ(ra.exit_code, 0) << ra.err;
  EXPECT_EQ(rb.exit_code, 0) << rb.err;
  // One install base, and the losing launcher removed its copy.
  const std::vector<std::string> entries = InstallDirEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0], ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(InstallBase(), OutputUserRoot() + "/install/" + entries[0]);
}

}  // namespace
}  // namespace velto_e2e
