#include "src/main/cpp/install_base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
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
#include "src/test/cpp/test_support/zip_builder.h"

namespace tamso {
namespace {

using tamso_test::zip::WriteTestZip;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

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

  ASSERT_EQ(utime(Installed("tools/deep/x.so").c_str(), nullptr), 0);
  EXPECT_EXIT(
      ExtractData(archive_), ExitedWithCode(36),
      HasSubstr("Error: corrupt installation: file '" +
                Installed("tools/deep/x.so") + "' modified.  Please remove '" +
                base + "' and try again.\n"));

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
    ASSERT_EQ(chown(so.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(so.c_str(), c.mode), 0);
    // Root reads everything, so the check runs as an ordinary user.
    auto verify_as_nobody = [&] {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(125);
      ExtractData(archive_);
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

TEST_F(InstallBaseTest, LeftoverExtractionsAreRemovedUnlessTheirLauncherRuns) {
  const std::string base = options_->install_base;
  // A launcher that is still extracting, under a pid that no process can
  // have: only its lock may keep its copy.
  const std::string live = base + ".tmp.4194305";
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t extracting = fork();
  ASSERT_GE(extracting, 0);
  if (extracting == 0) {
    close(ready[0]);
    close(release[1]);
    CreateExtractionDirectory(live);
    const bool wrote = tamso_util::WriteFile("part", live + "/part", 0644);
    char byte = wrote ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    // Holds the lock until the test is done (or gone).
    if (read(release[0], &byte, 1) < 0) _exit(1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  // Ends the child also when an assertion returns early.
  struct Reaper {
    pid_t pid;
    int release_fd;
    int ready_fd;
    int Finish() {
      int status = -1;
      if (release_fd >= 0) close(release_fd);
      if (ready_fd >= 0) close(ready_fd);
      release_fd = ready_fd = -1;
      if (pid > 0 && waitpid(pid, &status, 0) != pid) status = -1;
      pid = -1;
      return status;
    }
    ~Reaper() { Finish(); }
  } reaper{extracting, release[1], ready[0]};
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  // A dead launcher's copy, named by a pid that a live process has now.
  const std::string reused = base + ".tmp." + std::to_string(extracting);
  ASSERT_TRUE(tamso_util::MakeDirectories(reused + "/_embedded_binaries/d",
                                          0755));
  ASSERT_TRUE(tamso_util::WriteFile(
      "old", reused + "/_embedded_binaries/d/server.jar", 0644));
  // Names that are not this install base's copies.
  const std::string other_key =
      Path("install/fedcba9876543210fedcba9876543210.tmp.7");
  const std::string not_a_pid = base + ".tmp.12a";
  ASSERT_TRUE(tamso_util::MakeDirectories(other_key, 0755));
  ASSERT_TRUE(tamso_util::MakeDirectories(not_a_pid, 0755));

  testing::internal::CaptureStderr();
  ExtractData(archive_);
  testing::internal::GetCapturedStderr();

  EXPECT_FALSE(tamso_util::PathExists(reused));
  EXPECT_TRUE(tamso_util::PathExists(live + "/part"));
  EXPECT_TRUE(tamso_util::PathExists(other_key));
  EXPECT_TRUE(tamso_util::PathExists(not_a_pid));
  std::string jar;
  ASSERT_TRUE(tamso_util::ReadFile(Installed("server.jar"), &jar, 0));
  EXPECT_EQ(jar, "jar bytes");
  EXPECT_TRUE(tamso_util::PathExists(Installed("tools/deep/x.so")));

  // Once that launcher is gone, its copy is fair game too.
  const int status = reaper.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  RemoveAbandonedExtractions(base);
  EXPECT_FALSE(tamso_util::PathExists(live));
  EXPECT_TRUE(tamso_util::PathExists(Installed("server.jar")));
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
  Write("target/.keep", "");
  ExtractTamsoZipProcessor processor(Path("target/a"));
  const unsigned char data[] = "x";
  for (const char* name : {"../escaped", "b/../../escaped", "/tmp/escaped"}) {
    EXPECT_EXIT(processor.Process(name, 0, data, 1), ExitedWithCode(36),
                HasSubstr(std::string("\"") + name + "\""))
        << name;
  }
  EXPECT_FALSE(tamso_util::PathExists(Path("target/escaped")));
  EXPECT_FALSE(tamso_util::PathExists(Path("escaped")));
}

}  // namespace
}  // namespace tamso
