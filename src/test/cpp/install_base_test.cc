/*
 * Checks that an install base is extracted from an archive, verified on later runs and cleared of
 * abandoned copies, and how data still waiting for the disk is judged. The fixture writes a small
 * zip and derives the install base's path from it; a first ExtractData call extracts, a later one
 * checks what is there. Refusals end the process with code 36, so they run in death tests, whose
 * children share the file system with the test. The last two tests are plain tables without an
 * archive.
 */
#include "src/main/cpp/install_base.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

#include "src/main/cpp/base_directories.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/file.h"
#include "src/test/cpp/driver_test_env.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/zip_builder.h"

namespace tamso {
namespace {

using tamso_test::StandingChild;
using tamso_test::zip::WriteTestZip;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

// Stored in the archive as install_base_key, and also the last part of the install base's path:
// tests below reach that directory as "install/" followed by this key.
const char kKey[] = "0123456789abcdef0123456789abcdef";

class InstallBaseTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    archive_ = Path("velto");
    ASSERT_TRUE(WriteTestZip(archive_,
                             {{"server.jar", "jar bytes"},
                              {"tools/", ""},
                              {"tools/deep/x.so", "so"},
                              {"install_base_key", kKey}},
                             "launcher code"));
    // The archive has to exist by now, as the install base's path depends on the key stored in it.
    options_->install_base = GetInstallBase(Path("install"), archive_);
  }
  std::string Installed(const std::string& name) const {
    return GetEmbeddedBinariesRoot(options_->install_base) + "/" + name;
  }
  std::string archive_;
};

TEST_F(InstallBaseTest, FirstRunExtractsEveryFileStampedInTheFuture) {
  umask(022);
  testing::internal::CaptureStderr();
  ExtractData(archive_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Extracting Velto installation...\n");
  // A lower bound, 283,824,000 seconds, that leaves the exact stamp open. A stamp this far ahead
  // tells an untouched file from a touched one, which gets the current time.
  const time_t nine_years = 9L * 365 * 24 * 3600;
  for (const char* name :
       {"server.jar", "tools/deep/x.so", "install_base_key"}) {
    struct stat st;
    ASSERT_EQ(stat(Installed(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
    EXPECT_GT(st.st_mtime, time(nullptr) + nine_years) << name;
  }
  std::string jar;
  ASSERT_TRUE(tamso_util::ReadFile(Installed("server.jar"), &jar, 0));
  EXPECT_EQ(jar, "jar bytes");
  // The temporary directory was renamed into place.
  EXPECT_FALSE(tamso_util::PathExists(options_->install_base + ".tmp." +
                                      GetProcessIdAsString()));

  // A later run only verifies, and ignores files the archive does not name.
  Write("install/" + std::string(kKey) + "/_embedded_binaries/extra", "");
  testing::internal::CaptureStderr();
  ExtractData(archive_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(InstallBaseTest, TouchedOrMissingFilesAreReported) {
  testing::internal::CaptureStderr();
  ExtractData(archive_);
  testing::internal::GetCapturedStderr();
  const std::string base = options_->install_base;

  // A null time sets both stamps to now, which loses the future stamp while the content stays
  // "so"; the time alone has to give the file away.
  ASSERT_EQ(utime(Installed("tools/deep/x.so").c_str(), nullptr), 0);
  EXPECT_EXIT(
      ExtractData(archive_), ExitedWithCode(36),
      HasSubstr("Error: corrupt installation: file '" +
                Installed("tools/deep/x.so") + "' modified.  Please remove '" +
                base + "' and try again.\n"));

  // tools/deep/x.so is still touched at this point, yet the message has to name server.jar, which
  // comes earlier in the archive.
  ASSERT_TRUE(tamso_util::UnlinkPath(Installed("server.jar")));
  EXPECT_EXIT(ExtractData(archive_), ExitedWithCode(36),
              HasSubstr("Error: corrupt installation: file '" +
                        Installed("server.jar") + "' missing. Please remove '" +
                        base + "' and try again.\n"));
}

TEST_F(InstallBaseTest, UnreadableFilesAreReportedAsMissing) {
  testing::internal::CaptureStderr();
  ExtractData(archive_);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(chmod(tmp_.c_str(), 0755), 0);  // searchable by the user below
  const uid_t kNobody = 65534;
  const std::string so = Installed("tools/deep/x.so");
  // Mode 0344 denies reading to the owner but grants it to group and others. The kernel looks only
  // at the owner's bits for the owner, so the last file is unreadable to uid 65534 although
  // strangers may read it.
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool readable;
  } cases[] = {
      {"another user's file, readable by all", 0, 0755, true},
      {"another user's file, private", 0, 0700, false},
      {"the user's own file without its read bit", kNobody, 0344, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Neither chown nor chmod changes the modification time, so the stamp still fits and
    // readability is the one thing under test.
    ASSERT_EQ(chown(so.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(so.c_str(), c.mode), 0);
    // Root reads everything, so the check runs as an ordinary user.
    auto verify_as_nobody = [&] {
      if (!tamso_test::DropPrivileges()) _exit(125);
      ExtractData(archive_);
      // ExtractData returns when it finds nothing wrong, and a death test's statement has to exit,
      // so success is turned into code 0.
      _exit(0);
    };
    if (c.readable) {
      EXPECT_EXIT(verify_as_nobody(), ExitedWithCode(0), "");
    } else {
      EXPECT_EXIT(verify_as_nobody(), ExitedWithCode(36),
                  HasSubstr("Error: corrupt installation: file '" + so +
                            "' missing. Please remove '" +
                            options_->install_base + "' and try again.\n"));
    }
  }
}

// A launcher still extracting into `copy`: it holds the copy's lock.
bool Extracting(const std::string& copy) {
  CreateExtractionDirectory(copy);
  return tamso_util::WriteFile("part", copy + "/part", 0644);
}

// The form of the name decides how a copy is judged. With this host's name, it stays only while
// its lock is held, whatever its age. With another host's, an hour keeps it and two days do not.
// Without a host, two days remove it unless the lock is held. Anything that does not parse as a
// copy's name stays.
TEST_F(InstallBaseTest, OnlyCopiesCertainlyAbandonedAreRemoved) {
  testing::internal::CaptureStderr();
  ExtractData(archive_);
  testing::internal::GetCapturedStderr();
  const std::string base = options_->install_base;
  const std::string host = ExtractionHostName();
  // A pid that no process can have.
  const std::string no_pid = "4194305";
  // The pid in this name belongs to no process, so the copy can survive only through the lock; a
  // lookup of the pid would condemn it.
  StandingChild live(
      [&] { return Extracting(base + ".tmp." + host + "." + no_pid); });
  ASSERT_TRUE(live.ready());
  StandingChild earlier_live([&] { return Extracting(base + ".tmp.4194306"); });
  ASSERT_TRUE(earlier_live.ready());
  const time_t two_days_ago = time(nullptr) - 2 * 24 * 3600;
  const time_t an_hour_ago = time(nullptr) - 3600;
  // The row with live.pid() is the reverse of the first: that process is running but locks a
  // different directory, so the copy goes although it was just made.
  struct Case {
    std::string what;
    std::string name;  // beside the install base; "" for the live ones
    time_t mtime;      // 0: as made
    bool kept;
  } cases[] = {
      {"this host, its launcher still extracting",
       ".tmp." + host + "." + no_pid, two_days_ago, true},
      {"this host, its launcher gone, its pid now another process's",
       ".tmp." + host + "." + std::to_string(live.pid()), 0, false},
      {"another host, changed an hour ago", ".tmp.elsewhere.example.7",
       an_hour_ago, true},
      {"another host, unchanged for two days", ".tmp.elsewhere.example.8",
       two_days_ago, false},
      {"an earlier release's, an hour ago (it may hold no lock)", ".tmp.9",
       an_hour_ago, true},
      {"an earlier release's, unchanged for two days", ".tmp.10", two_days_ago,
       false},
      {"an earlier release's, its launcher extracting", ".tmp.4194306",
       two_days_ago, true},
      {"not a copy's name: no pid", ".tmp.host.", two_days_ago, true},
      {"not a copy's name: not a number", ".tmp.12a", two_days_ago, true},
  };
  for (const Case& c : cases) {
    const std::string path = base + c.name;
    if (!tamso_util::PathExists(path)) {
      ASSERT_TRUE(
          tamso_util::MakeDirectories(path + "/_embedded_binaries/d", 0755));
      ASSERT_TRUE(tamso_util::WriteFile(
          "old", path + "/_embedded_binaries/d/server.jar", 0644));
    }
    // Comes after the files are in place, since adding an entry to a directory sets its
    // modification time to now.
    if (c.mtime != 0) {
      struct timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << c.what;
    }
  }
  // Another install base's copy is not this one's to judge.
  const std::string other_key =
      Path("install/fedcba9876543210fedcba9876543210.tmp.7");
  ASSERT_TRUE(tamso_util::MakeDirectories(other_key, 0755));

  // A warm run, the install base already there.
  ExtractData(archive_);
  for (const Case& c : cases) {
    EXPECT_EQ(tamso_util::PathExists(base + c.name), c.kept) << c.what;
  }
  EXPECT_TRUE(tamso_util::PathExists(other_key));
  std::string jar;
  ASSERT_TRUE(tamso_util::ReadFile(Installed("server.jar"), &jar, 0));
  EXPECT_EQ(jar, "jar bytes");

  // Once its launcher is gone, a copy of this host is removed at once.
  live.End();
  ExtractData(archive_);
  // Relies on the live launcher's copy being the table's first row. The released lock is the
  // difference from the run before.
  EXPECT_FALSE(tamso_util::PathExists(base + cases[0].name));
  EXPECT_TRUE(tamso_util::PathExists(Installed("server.jar")));
}

TEST_F(InstallBaseTest, AFirstRunRemovesADeadLaunchersCopyAndUsesItsOwn) {
  const std::string base = options_->install_base;
  const std::string dead = base + ".tmp." + ExtractionHostName() + ".4194305";
  ASSERT_TRUE(tamso_util::MakeDirectories(dead + "/_embedded_binaries", 0755));
  testing::internal::CaptureStderr();
  ExtractData(archive_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Extracting Velto installation...\n");
  EXPECT_FALSE(tamso_util::PathExists(dead));
  EXPECT_FALSE(tamso_util::PathExists(ExtractionDirectory(base)));
  EXPECT_TRUE(tamso_util::PathExists(Installed("tools/deep/x.so")));
}

TEST_F(InstallBaseTest, InstallBaseThatIsAFileIsRefused) {
  Write("install/" + std::string(kKey), "");
  EXPECT_EXIT(
      ExtractData(archive_), ExitedWithCode(36),
      HasSubstr("Error: Install base directory '" + options_->install_base +
                "' could not be created. It exists but is not a "
                "directory.\n"));
}

TEST_F(InstallBaseTest, EntriesLeavingTheTargetAreNeverWritten) {
  // Creates the parent directory, so that an escaping write would not fail merely for want of it.
  Write("target/.keep", "");
  ExtractTamsoZipProcessor processor(Path("target/a"));
  const unsigned char data[] = "x";
  // From target/a, "../escaped" and "b/../../escaped" both lead to target/escaped; the third name
  // is absolute.
  for (const char* name : {"../escaped", "b/../../escaped", "/tmp/escaped"}) {
    EXPECT_EXIT(processor.Process(name, 0, data, 1), ExitedWithCode(36),
                HasSubstr(std::string("\"") + name + "\""))
        << name;
  }
  EXPECT_FALSE(tamso_util::PathExists(Path("target/escaped")));
  EXPECT_FALSE(tamso_util::PathExists(Path("escaped")));
}

// Both fields have to be present, as non-negative numbers that fit and are followed by kB;
// otherwise the answer is kPendingUnknown, not a partial sum. The first row gives (107580 + 40) *
// 1024 = 110,202,880 bytes, without WritebackTmp's 9999 kB.
TEST(PendingWritebackTest, DirtyAndWritebackInBytesOrUnknown) {
  const std::string head = "MemTotal:       24000000 kB\n";
  const struct {
    std::string meminfo;
    uint64_t bytes;
  } cases[] = {
      {head + "Dirty:            107580 kB\nWriteback:          40 kB\n"
              "WritebackTmp:     9999 kB\n",
       (107580 + 40) * 1024ULL},
      // The last line without its line end; the fields in either order.
      {"Writeback: 1 kB\nDirty: 2 kB", 3 * 1024},
      // WritebackTmp is not Writeback.
      {head + "Dirty: 2 kB\nWritebackTmp: 1 kB\n", kPendingUnknown},
      {head + "Writeback: 1 kB\n", kPendingUnknown},
      {"Dirty: x kB\nWriteback: 1 kB\n", kPendingUnknown},
      {"Dirty: -1 kB\nWriteback: 1 kB\n", kPendingUnknown},
      {"Dirty: 2\nWriteback: 1 kB\n", kPendingUnknown},
      {"Dirty: 99999999999999999999999 kB\nWriteback: 1 kB\n", kPendingUnknown},
      {"", kPendingUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PendingWriteback(c.meminfo), c.bytes) << c.meminfo;
  }
}

// The limit these rows describe is 128 KiB per entry, capped at 64 MiB. For 100 entries it is
// 13,107,200 bytes, which still passes, while one byte more does not; with no entries a single
// byte is too much. By that rule the cap is reached at 512 entries. An unknown amount counts as
// too much.
TEST(SyncOnceIsCheaperTest, OnlyWhenLittleElseWaitsForTheDisk) {
  const uint64_t KIB = 1024;
  const struct {
    uint64_t others;
    size_t entries;
    bool once;
  } cases[] = {
      {0, 100, true},
      {100 * 128 * KIB, 100, true},
      {100 * 128 * KIB + 1, 100, false},
      {1, 0, false},
      // However many files, never more than 64 MiB of others' data.
      {64 << 20, 1000000, true},
      {(64 << 20) + 1, 1000000, false},
      {kPendingUnknown, 1000000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SyncOnceIsCheaper(c.others, c.entries), c.once)
        << c.others << " bytes, " << c.entries << " entries";
  }
}

}  // namespace
}  // namespace tamso
