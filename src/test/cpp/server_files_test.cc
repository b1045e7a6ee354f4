// The server's files are believed only when nobody else can have put them
// there.

#include "src/main/cpp/server_files.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "src/main/cpp/tamso_util_process.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/temp_dir.h"

namespace tamso {
namespace {

using tamso_test::TempDir;

// A user id that is not the test's own. Giving a file to it with chown takes root, so the steps
// that use it run only when the effective user is root.
const uid_t kNobody = 65534;

class ServerFilesTest : public ::testing::Test {
 protected:
  // The mode is set with chmod because the one given at creation is subject to the umask. A
  // group-writable directory would make the plain reads fail as untrusted.
  void SetUp() override {
    tmp_.MakeDirs("server");
    ASSERT_EQ(0, chmod(Dir().c_str(), 0700));
    tmp_.WriteFile("server/command_port", "127.0.0.1:4711", 0600);
    tmp_.WriteFile("elsewhere/secret", "secret", 0600);
  }
  std::string Dir() const { return tmp_.Path("server"); }

  // With max_size left at 0 the whole file is read; a positive value cuts the content to that many
  // bytes.
  ServerFileStatus Read(const std::string& name, std::string* content,
                        int max_size = 0) {
    return ReadServerFile(Dir(), name, content, max_size);
  }

  TempDir tmp_;
};

TEST_F(ServerFilesTest, ReadsARegularFileOfOurs) {
  std::string content;
  EXPECT_EQ(SERVER_FILE_OK, Read("command_port", &content));
  EXPECT_EQ("127.0.0.1:4711", content);
  EXPECT_EQ(SERVER_FILE_OK, Read("command_port", &content, 9));
  EXPECT_EQ("127.0.0.1", content);

  // errno is cleared first so that ENOENT can only come from this read. A failed read leaves the
  // caller's string as it was.
  errno = 0;
  content = "kept";
  EXPECT_EQ(SERVER_FILE_UNREADABLE, Read("request_cookie", &content));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ("kept", content);
  EXPECT_EQ(SERVER_FILE_UNREADABLE,
            ReadServerFile(tmp_.Path("no-server"), "command_port", &content));
}

TEST_F(ServerFilesTest, FilesNobodyElseCouldHaveWrittenAreTheOnlyOnesRead) {
  ASSERT_EQ(0, symlink(tmp_.Path("elsewhere/secret").c_str(),
                       tmp_.Path("server/request_cookie").c_str()));
  // This FIFO has no writer, so a plain blocking open for reading would hang the test instead of
  // failing it.
  ASSERT_EQ(0, mkfifo(tmp_.Path("server/response_cookie").c_str(), 0600));
  ASSERT_EQ(0, mkdir(tmp_.Path("server/server.pid.txt").c_str(), 0700));
  tmp_.WriteFile("server/server.starttime", "123", 0644);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, chown(tmp_.Path("server/server.starttime").c_str(), kNobody,
                       kNobody));
  }
  struct {
    const char* name;
    bool needs_root;
  } cases[] = {
      {"request_cookie", false},   // a link, here to a secret
      {"response_cookie", false},  // a FIFO: must not block either
      {"server.pid.txt", false},   // a directory
      {"server.starttime", true},  // another user's file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the file could not be given away above. It is still ours and would be read with
    // success.
    if (c.needs_root && !root) continue;
    std::string content = "untouched";
    EXPECT_EQ(SERVER_FILE_UNTRUSTED, Read(c.name, &content));
    EXPECT_EQ("untouched", content);
  }
}

TEST_F(ServerFilesTest, NothingIsReadFromADirectoryOthersCanChange) {
  std::string content;
  const std::string link = tmp_.Path("link");
  ASSERT_EQ(0, symlink(Dir().c_str(), link.c_str()));
  EXPECT_EQ(SERVER_FILE_UNTRUSTED,
            ReadServerFile(link, "command_port", &content));
  // A directory path that names a regular file is untrusted, whereas the missing directory in the
  // test before is merely unreadable.
  EXPECT_EQ(SERVER_FILE_UNTRUSTED,
            ReadServerFile(tmp_.Path("server/command_port"), "x", &content));

  // Write permission for the group alone, for others alone, and for both.
  for (mode_t mode : {0720, 0702, 0777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(0, chmod(Dir().c_str(), mode));
    EXPECT_EQ(SERVER_FILE_UNTRUSTED, Read("command_port", &content));
  }
  // Others may list and search the directory at 0755 but not change it, which is enough for its
  // files to count.
  ASSERT_EQ(0, chmod(Dir().c_str(), 0755));
  EXPECT_EQ(SERVER_FILE_OK, Read("command_port", &content));

  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(Dir().c_str(), kNobody, kNobody));
    EXPECT_EQ(SERVER_FILE_UNTRUSTED, Read("command_port", &content));
  }
  // The content of the last successful read is still there, so the refusal after the chown did not
  // touch it.
  EXPECT_EQ("127.0.0.1:4711", content);
}

TEST_F(ServerFilesTest, ADirectoryWeMayOnlySearchStillServes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  ASSERT_EQ(0, chown(Dir().c_str(), kNobody, kNobody));
  ASSERT_EQ(0,
            chown(tmp_.Path("server/command_port").c_str(), kNobody, kNobody));
  // 0300 leaves the owner write and search but no read. Opening the directory for reading would
  // fail, while opening a file in it by name works.
  ASSERT_EQ(0, chmod(Dir().c_str(), 0300));
  // Root is not held back by mode bits, so the read has to happen as nobody. A child drops the
  // privileges, which leaves the parent able to clean up, and hands back status and content as one
  // string: "0:" is SERVER_FILE_OK.
  tamso_test::ChildResult child = tamso_test::RunInChild([&] {
    if (!tamso_test::DropPrivileges()) return std::string("cannot drop");
    std::string content;
    ServerFileStatus status = Read("command_port", &content);
    return std::to_string(status) + ":" + content;
  });
  EXPECT_TRUE(child.Exited(0)) << child.err;
  EXPECT_EQ("0:127.0.0.1:4711", child.value);
}

TEST_F(ServerFilesTest, PidFileBehindALinkNamesNoServer) {
  tmp_.WriteFile("elsewhere/pid", "4711", 0644);
  ASSERT_EQ(0, symlink(tmp_.Path("elsewhere/pid").c_str(),
                       tmp_.Path("server/server.pid.txt").c_str()));
  // The link leads to a well-formed pid, so -1 comes from the link and not from the content. The
  // same text in a regular file gives 4711 below.
  EXPECT_EQ(-1, GetServerPid(Dir()));
  ASSERT_EQ(0, unlink(tmp_.Path("server/server.pid.txt").c_str()));
  tmp_.WriteFile("server/server.pid.txt", "4711", 0755);
  EXPECT_EQ(4711, GetServerPid(Dir()));
}

}  // namespace
}  // namespace tamso
