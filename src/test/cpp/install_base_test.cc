#include "src/main/cpp/install_base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <string>
#include <vector>

#include "src/main/cpp/base_directories.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/tamso_util_platform.h"
#include "src/main/cpp/util/file.h"
#include "src/test/cpp/driver_test_env.h"
#include "src/test/cpp/test_zip_writer.h"

namespace tamso {
namespace {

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
