/*
 * Checks how the launcher derives its install base, output base and JVM log path from its own zip
 * archive and the startup options. A test writes a small archive with Archive, passes its path to
 * GetInstallBase or ComputeBaseDirectories, and then reads options_ and vars_, which DriverTest
 * creates afresh for each test. Bad input ends the process with exit code 36, so those cases run
 * as death tests in a child process.
 */
#include "src/main/cpp/base_directories.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/file.h"
#include "src/test/cpp/driver_test_env.h"
#include "src/test/cpp/test_support/zip_builder.h"

namespace tamso {
namespace {

using tamso_test::zip::WriteTestZip;
using TestZipEntry = tamso_test::zip::Entry;
using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

// Exactly 32 characters, the length demanded of the key entry; the short-key case drops one and
// gets 31.
const char kKey[] = "0123456789abcdef0123456789abcdef";

class BaseDirectoriesTest : public DriverTest {
 protected:
  std::string Archive(const std::vector<TestZipEntry>& entries) {
    std::string path = Path("velto");
    // EXPECT rather than ASSERT, because a fatal assertion cannot stand in a function that returns
    // a value.
    EXPECT_TRUE(WriteTestZip(path, entries, "#!launcher code\n"));
    return path;
  }
};

TEST_F(BaseDirectoriesTest, InstallKeyAndEntryListAreRead) {
  std::string archive =
      Archive({{"server.jar", "jar"},
               {"lib/", ""},
               {"lib/a.so", "so"},
               {"install_base_key", std::string(" ") + kKey + "\n"}});
  // The entry holds 34 bytes, a space, the 32 of the key and a newline; the path and install_md5
  // must both hold the bare key.
  EXPECT_EQ(GetInstallBase("/root/install", archive),
            std::string("/root/install/") + kKey);
  EXPECT_EQ(vars_->install_md5, kKey);
  EXPECT_THAT(
      vars_->extracted_binaries,
      ElementsAre("server.jar", "lib/", "lib/a.so", "install_base_key"));
}

TEST_F(BaseDirectoriesTest, BadArchivesAreEnvironmentErrors) {
  struct Case {
    const char* what;
    std::vector<TestZipEntry> entries;
    std::string message;
  } cases[] = {
      {"short key",
       {{"install_base_key", std::string(kKey).substr(1)}},
       "\nFailed to extract install_base_key: file size mismatch (should be "
       "32, is 31)\n"},
      {"no key",
       {{"server.jar", ""}},
       "\nFailed to find install_base_key's in zip file\n"},
      {"absolute entry",
       {{"server.jar", ""}, {"/etc/evil", ""}, {"install_base_key", kKey}},
       "archive entry \"/etc/evil\" is an absolute path or contains \"..\""},
      {"parent entry",
       {{"server.jar", ""}, {"a/../../evil", ""}, {"install_base_key", kKey}},
       "archive entry \"a/../../evil\" is an absolute path or contains"},
  };
  for (const Case& c : cases) {
    std::string archive = Archive(c.entries);
    // HasSubstr is matched against what the child writes to standard error. Archive rewrites the
    // same path for each case, so the call sees the entries of this case alone.
    EXPECT_EXIT(GetInstallBase("/r", archive), ExitedWithCode(36),
                HasSubstr(c.message))
        << c.what;
  }
  EXPECT_EXIT(GetInstallBase("/r", Path("missing")), ExitedWithCode(36),
              HasSubstr("\nFailed to open Velto as a zip file: "));
}

TEST_F(BaseDirectoriesTest, OutsideAWorkspaceBatchAndTheSharedOutputBase) {
  std::string archive =
      Archive({{"server.jar", ""}, {"install_base_key", kKey}});
  options_->output_user_root = Path("root");
  vars_->workspace = "";
  ComputeBaseDirectories(layout_.get(), archive);
  EXPECT_TRUE(options_->batch);
  EXPECT_EQ(options_->install_base, Path("root/install/") + kKey);
  EXPECT_EQ(options_->output_base,
            Path("root/d41d8cd98f00b204e9800998ecf8427e"));
  // Nothing in the test creates this directory, so the call itself must have made it.
  EXPECT_TRUE(tamso_util::IsDirectory(options_->output_base));
  EXPECT_EQ(vars_->jvm_log_file, options_->output_base + "/server/jvm.out");
}

TEST_F(BaseDirectoriesTest, ExplicitBasesAreKeptAndTheOutputBaseResolved) {
  std::string archive =
      Archive({{"server.jar", ""}, {"install_base_key", kKey}});
  Write("ws/WORKSPACE", "");
  // Written so that its parent directories exist as the target of the link.
  Write("real/out/.keep", "");
  ASSERT_TRUE(SymlinkDirectories(Path("real/out"), Path("link")));
  vars_->workspace = Path("ws");
  options_->install_base = "/my/install";
  options_->output_base = Path("link");
  ComputeBaseDirectories(layout_.get(), archive);
  EXPECT_FALSE(options_->batch);
  EXPECT_EQ(options_->install_base, "/my/install");
  // The key is recorded even though the install base was given, so the archive is still read.
  EXPECT_EQ(vars_->install_md5, kKey);
  EXPECT_EQ(options_->output_base, Path("real/out"));
}

TEST_F(BaseDirectoriesTest, OutputBaseThatIsAFileIsRefused) {
  std::string archive =
      Archive({{"server.jar", ""}, {"install_base_key", kKey}});
  Write("file", "");
  options_->output_base = Path("file");
  EXPECT_EXIT(ComputeBaseDirectories(layout_.get(), archive),
              ExitedWithCode(36),
              HasSubstr("Error: Output base directory '" + Path("file") +
                        "' could not be created. It exists but is not a "
                        "directory.\n"));
}

}  // namespace
}  // namespace tamso
