/*
 * Pins the behaviour of the file functions on a real file system, from path strings to directory
 * walks, time stamps, pipes and standard output. Tests build their files below a TempDir, then
 * check the result, errno and what is left on disk. Whatever depends on another user, a resource
 * limit or the end of the process runs in a forked child, which answers through its exit status
 * (98 and 99 mean that the setup failed) and through printed text. The ownership tests have to
 * start as root. Umask and working directory belong to the whole process, so a test that changes
 * them here puts them back.
 */
#include "src/main/cpp/util/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/temp_dir.h"

namespace tamso_util {
namespace {

using tamso_test::ChildResult;
using tamso_test::DropPrivileges;
using tamso_test::ModeOf;
using tamso_test::RunInChild;
using tamso_test::TempDir;

// 365 days of 86400 seconds, without leap days. The nine and ten year marks below are counted in
// this unit.
const time_t kYear = 31536000;

// Gives -1 when stat fails, which is below the lower bounds used here, so a missing file fails
// those checks.
time_t MtimeOf(const std::string& path) {
  struct stat buf;
  return stat(path.c_str(), &buf) == 0 ? buf.st_mtime : -1;
}

// Runs `body` with the umask set to `mask`, restoring the old one after.
template <typename F>
void WithUmask(mode_t mask, F body) {
  // umask can only be read by setting it, so the old value comes from this call. An ASSERT that
  // fails in the body leaves only the body, and the mask is still restored.
  const mode_t old = umask(mask);
  body();
  umask(old);
}

// The split is at the last slash, which is dropped unless it is the root: "a//b" gives "a/" and
// "b", while "/a" keeps "/". Nothing is normalised, so "a/b/" has an empty base name and "a/." has
// the base name ".".
TEST(PathTest, SplitPathDirnameBasename) {
  struct {
    std::string path, dir, base;
  } cases[] = {
      {"/", "/", ""},      {"a", "", "a"},      {"/a", "/", "a"},
      {"a/b/", "a/b", ""}, {"a//b", "a/", "b"}, {"/a/b/c", "/a/b", "c"},
      {"", "", ""},        {"a/.", "a", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::make_pair(c.dir, c.base), SplitPath(c.path)) << c.path;
    EXPECT_EQ(c.dir, Dirname(c.path)) << c.path;
    EXPECT_EQ(c.base, Basename(c.path)) << c.path;
  }
}

// At most one slash is taken from each side of the seam, and one is put in: "a//" and "//b" become
// "a/", "/" and "/b", hence "a///b". An empty first part adds no slash, but an empty second part
// does, so "a" and "" give "a/".
TEST(PathTest, JoinPath) {
  struct {
    std::string first, second, joined;
  } cases[] = {
      {"a/", "/b", "a/b"}, {"a", "/b", "a/b"},
      {"a/", "b", "a/b"},  {"a", "b", "a/b"},
      {"", "/b", "/b"},    {"", "b", "b"},
      {"a", "", "a/"},     {"a//", "//b", "a///b"},
      {"/", "x", "/x"},    {"/", "/x", "/x"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.joined, JoinPath(c.first, c.second))
        << "'" << c.first << "' + '" << c.second << "'";
  }
}

// Only the exact string "/" counts as root here; "//" is absolute but not root.
TEST(PathTest, AbsoluteAndRoot) {
  struct {
    std::string path;
    bool absolute, root;
  } cases[] = {
      {"/", true, true},   {"//", true, false},  {"", false, false},
      {"/a", true, false}, {"a/", false, false}, {"./", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.absolute, IsAbsolute(c.path)) << c.path;
    EXPECT_EQ(c.root, IsRootDirectory(c.path)) << c.path;
  }
}

TEST(FileTest, MakeCanonicalResolvesLinksDotsAndRelativePaths) {
  TempDir tmp;
  // The temporary directory may itself be reached through a link, so the expected paths are built
  // on its resolved form.
  const std::string real = MakeCanonical(tmp.path().c_str());
  ASSERT_FALSE(real.empty());
  ASSERT_TRUE(MakeDirectories(tmp.Path("real/sub"), 0755));
  ASSERT_EQ(0, symlink(tmp.Path("real").c_str(), tmp.Path("link").c_str()));
  // A relative target is resolved from the directory that holds the link, not from the working
  // directory.
  ASSERT_EQ(0, symlink("real/sub", tmp.Path("rel").c_str()));

  // Step by step: "link" leads to "real", then down to "sub", back up to "real", down to "sub"
  // again, and the dot stays there.
  EXPECT_EQ(real + "/real/sub",
            MakeCanonical(tmp.Path("link/sub/../sub/.").c_str()));
  EXPECT_EQ(real + "/real/sub", MakeCanonical(tmp.Path("rel").c_str()));
  // A missing last component, an empty string and a null pointer all give the empty string, which
  // is how failure is told from a result.
  EXPECT_EQ("", MakeCanonical(tmp.Path("link/missing").c_str()));
  EXPECT_EQ("", MakeCanonical(""));
  EXPECT_EQ("", MakeCanonical(nullptr));

  // Kept so that the test can go back; later tests share this process and its working directory.
  const std::string cwd = GetCwd();
  ASSERT_TRUE(ChangeDirectory(tmp.Path("link")));
  // The directory was entered through the link, yet the resolved name is reported.
  EXPECT_EQ(real + "/real", GetCwd());
  EXPECT_EQ(real + "/real/sub", MakeCanonical("sub"));
  ASSERT_TRUE(ChangeDirectory(cwd));
  EXPECT_FALSE(ChangeDirectory(tmp.Path("missing")));
}

TEST(FileTest, ReadFileWithAndWithoutLimit) {
  TempDir tmp;
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back('A' + i % 26);
  ASSERT_TRUE(WriteFile(hundred, tmp.Path("f"), 0644));
  // The pattern repeats every 251 bytes, which does not divide 4096 (16 * 251 = 4016, remainder
  // 80). A chunk that is lost, doubled or misplaced therefore changes the content.
  std::string big;
  for (int i = 0; i < 10000; ++i) big.push_back(static_cast<char>(i % 251));
  ASSERT_TRUE(WriteFile(big, tmp.Path("big"), 0644));

  // A limit of zero or less means no limit, and a limit beyond the end of the file does no harm.
  // 4100 takes one full chunk and four bytes of the next, while 8192 ends exactly on a chunk
  // border.
  struct {
    std::string file;
    int max;
    std::string expected;
  } cases[] = {
      {"f", 32, hundred.substr(0, 32)},
      {"f", 0, hundred},
      {"f", -5, hundred},
      {"f", 1000, hundred},
      {"big", 0, big},  // several 4096-byte chunks
      {"big", 4100, big.substr(0, 4100)},
      {"big", 8192, big.substr(0, 8192)},
  };
  for (const auto& c : cases) {
    // The old text must be replaced, not appended to.
    std::string content = "stale";
    EXPECT_TRUE(ReadFile(tmp.Path(c.file), &content, c.max));
    EXPECT_EQ(c.expected, content) << c.file << " max " << c.max;
  }

  char buffer[5000];
  memset(buffer, 0, sizeof(buffer));
  EXPECT_TRUE(ReadFile(tmp.Path("big"), buffer, sizeof(buffer)));
  EXPECT_EQ(big.substr(0, 5000), std::string(buffer, 5000));
  // The zeros behind the 100 bytes read end the string, so the comparison does not rely on
  // ReadFile adding a terminator.
  char small[200] = {};
  EXPECT_TRUE(ReadFile(tmp.Path("f"), small, sizeof(small)));  // short: EOF
  EXPECT_EQ(hundred, std::string(small));

  std::string content;
  errno = 0;
  EXPECT_FALSE(ReadFile(tmp.Path("missing"), &content));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(ReadFile(tmp.Path("missing"), small, sizeof(small)));
  // A directory opens but cannot be read.
  EXPECT_FALSE(ReadFile(tmp.path(), &content));
}

TEST(FileTest, WriteFileReplacesWithModeAndNeverWritesThroughLinks) {
  TempDir tmp;
  WithUmask(022, [&] {
    ASSERT_TRUE(WriteFile("x", tmp.Path("exec"), 0755));
    EXPECT_EQ(0755u, ModeOf(tmp.Path("exec")));
    // The requested mode still passes through the umask: 0777 & ~022 is 0755.
    ASSERT_TRUE(WriteFile("x", tmp.Path("wide"), 0777));
    EXPECT_EQ(0755u, ModeOf(tmp.Path("wide")));
    ASSERT_TRUE(WriteFile("x", tmp.Path("private"), 0600));
    EXPECT_EQ(0600u, ModeOf(tmp.Path("private")));
  });

  // A longer old file is replaced, not overwritten in place.
  ASSERT_TRUE(WriteFile("a much longer old content", tmp.Path("f"), 0644));
  // The new mode is part of the proof: writing into the existing file would have kept its old
  // 0644.
  ASSERT_TRUE(WriteFile("new", tmp.Path("f"), 0600));
  std::string content;
  ASSERT_TRUE(ReadFile(tmp.Path("f"), &content));
  EXPECT_EQ("new", content);
  EXPECT_EQ(0600u, ModeOf(tmp.Path("f")) & 0777);

  // Three names now lead to one content. A write to "sym" or "hard" must give that name a file of
  // its own and leave "target" as it is.
  ASSERT_TRUE(WriteFile("target", tmp.Path("target"), 0644));
  ASSERT_EQ(0, symlink(tmp.Path("target").c_str(), tmp.Path("sym").c_str()));
  ASSERT_EQ(0, link(tmp.Path("target").c_str(), tmp.Path("hard").c_str()));
  ASSERT_TRUE(WriteFile("via sym", tmp.Path("sym"), 0644));
  ASSERT_TRUE(WriteFile("via hard", tmp.Path("hard"), 0644));
  struct stat buf;
  // lstat looks at the name itself. stat would follow a link that was left in place and report a
  // regular file either way.
  ASSERT_EQ(0, lstat(tmp.Path("sym").c_str(), &buf));
  EXPECT_TRUE(S_ISREG(buf.st_mode));
  ASSERT_TRUE(ReadFile(tmp.Path("target"), &content));
  EXPECT_EQ("target", content);
  ASSERT_TRUE(ReadFile(tmp.Path("sym"), &content));
  EXPECT_EQ("via sym", content);

  // The zero byte in the middle shows that the given length counts, not a terminator.
  const char bytes[] = {'a', '\0', 'b'};
  ASSERT_TRUE(WriteFile(bytes, sizeof(bytes), tmp.Path("bin"), 0644));
  ASSERT_TRUE(ReadFile(tmp.Path("bin"), &content));
  EXPECT_EQ(std::string(bytes, 3), content);
  // Empty content still has to create the file.
  ASSERT_TRUE(WriteFile("", tmp.Path("empty"), 0644));
  EXPECT_TRUE(PathExists(tmp.Path("empty")));

  errno = 0;
  EXPECT_FALSE(WriteFile("x", tmp.Path("no/such/dir"), 0644));
  EXPECT_EQ(ENOENT, errno);
}

// What a file rewritten on every run may be left as: only what WriteFile
// would have written there.
TEST(FileTest, FileHoldsExactlyOnlyWhatWriteFileWouldLeave) {
  TempDir tmp;
  const std::string content = "handlers=x\n.level=INFO\n";
  // Same size but other bytes, so comparing sizes alone is not enough.
  const std::string same_length(content.size(), 'y');
  ASSERT_TRUE(WriteFile(content, tmp.Path("original"), 0644));
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> make;
    bool holds;
  };
  // The mode passed to FileHoldsExactly is an upper bound. Asked for 0755, a file with 0600 holds
  // because it grants nothing extra, while 0777 adds write access for group and others (0777 &
  // ~0755 = 0022) and does not.
  const Case cases[] = {
      {"written",
       [&](const std::string& p) { return WriteFile(content, p, 0755); }, true},
      {"narrower",
       [&](const std::string& p) {
         return WriteFile(content, p, 0600) && chmod(p.c_str(), 0600) == 0;
       },
       true},
      {"wider",
       [&](const std::string& p) {
         // chmod is not subject to the umask, so the file really ends up with 0777.
         return WriteFile(content, p, 0755) && chmod(p.c_str(), 0777) == 0;
       },
       false},
      {"short",
       [&](const std::string& p) {
         return WriteFile(content.substr(0, content.size() - 1), p, 0755);
       },
       false},
      {"longer",
       [&](const std::string& p) { return WriteFile(content + "x", p, 0755); },
       false},
      {"other",
       [&](const std::string& p) { return WriteFile(same_length, p, 0755); },
       false},
      {"symlink",
       [&](const std::string& p) {
         return symlink(tmp.Path("original").c_str(), p.c_str()) == 0;
       },
       false},
      {"hardlink",
       [&](const std::string& p) {
         // The bytes are right and the mode stays within 0755; only the second name for the same
         // file sets this case apart.
         return link(tmp.Path("original").c_str(), p.c_str()) == 0;
       },
       false},
      {"directory",
       [&](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; },
       false},
      {"fifo",
       [&](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; },
       false},
      {"missing", [&](const std::string&) { return true; }, false},
  };
  // Nobody writes to the fifo, so a check that opened it with a plain blocking open for reading
  // would hang here instead of returning false.
  WithUmask(022, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = tmp.Path(c.name);
      ASSERT_TRUE(c.make(path));
      EXPECT_EQ(c.holds, FileHoldsExactly(content, path, 0755));
    }
  });

  // Root's file, to another user, is not one of theirs.
  ASSERT_TRUE(MakeDirectories(tmp.Path("open"), 0777));
  // The umask may have narrowed the mode given to MakeDirectories. chmod makes sure that the other
  // user can create files in here.
  ASSERT_EQ(0, chmod(tmp.Path("open").c_str(), 0777));
  const ChildResult result = RunInChild([&] {
    if (!DropPrivileges()) _exit(99);
    const std::string own = tmp.Path("open/own");
    if (!WriteFile(content, own, 0644)) _exit(98);
    // One digit for each check: "written" has the right content and mode but belongs to root, so
    // 0; the child's own file gives 1.
    printf("%d%d\n", FileHoldsExactly(content, tmp.Path("written"), 0755),
           FileHoldsExactly(content, own, 0755));
  });
  EXPECT_EQ(0, result.exit_code) << result.err;
  EXPECT_EQ("01\n", result.out);
}

TEST(FileTest, WriteFileCutShortReportsTheSystemsReason) {
  TempDir tmp;
  // A file-size limit cuts the write short the way a full disk does.
  const ChildResult result = RunInChild([&] {
    // By default this signal ends the process. When it is ignored, the write fails with EFBIG
    // instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    errno = 0;
    // 12288 bytes are asked for and 4096 fit, so a later write fails. errno is looked at right
    // after the return, which means that WriteFile has to keep it through its own cleanup.
    const bool written =
        WriteFile(std::string(3 * 4096, 'x'), tmp.Path("big"), 0644);
    _exit(written ? 3 : errno == EFBIG ? 0 : 4);
  });
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(0, result.exit_code) << "2: no limit, 3: reported success, "
                                    "4: errno not EFBIG";
  struct stat buf;
  // The part that fitted stays on disk, so after a failure a caller can find a cut file under this
  // name.
  ASSERT_EQ(0, stat(tmp.Path("big").c_str(), &buf));
  EXPECT_EQ(4096, buf.st_size);
}

TEST(MakeDirectoriesTest, RejectsEmptyRootAndNonDirectories) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile("", tmp.Path("file"), 0644));
  // errno tells the reasons apart: EACCES for the empty path and the root, ENOTDIR when a plain
  // file is the target or stands further up the path.
  struct {
    std::string path;
    int expected_errno;
  } cases[] = {
      {"", EACCES},
      {"/", EACCES},
      {tmp.Path("file"), ENOTDIR},
      {tmp.Path("file/sub/deeper"), ENOTDIR},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_FALSE(MakeDirectories(c.path, 0755)) << c.path;
    EXPECT_EQ(c.expected_errno, errno) << c.path;
  }
}

TEST(MakeDirectoriesTest, CreatesParentsAndEnforcesTheFinalMode) {
  TempDir tmp;
  WithUmask(022, [&] {
    const std::string deep = tmp.Path("a/b/c");
    ASSERT_TRUE(MakeDirectories(deep, 0750));
    // 0750 & ~022 is still 0750, and a parent created on the way gets the same mode as the last
    // directory.
    EXPECT_EQ(0750u, ModeOf(deep));
    EXPECT_EQ(0750u, ModeOf(tmp.Path("a/b")));

    // Only the final directory is corrected to the requested mode.
    ASSERT_EQ(0, chmod(tmp.Path("a").c_str(), 0700));
    ASSERT_EQ(0, mkdir(tmp.Path("a/wide").c_str(), 0775));
    // mkdir is cut by the umask to 0755, so the group's write bit has to be added separately.
    ASSERT_EQ(0, chmod(tmp.Path("a/wide").c_str(), 0775));
    // 0777 under the umask allows 0755, so the existing 0775 is narrowed to that. "a" is only
    // passed through and keeps its 0700.
    ASSERT_TRUE(MakeDirectories(tmp.Path("a/wide"), 0777));
    EXPECT_EQ(0755u, ModeOf(tmp.Path("a/wide")));
    EXPECT_EQ(0700u, ModeOf(tmp.Path("a")));

    // With the trailing slash, "inner" is still the final directory. "wide" has become a parent by
    // now, so the 0700 asked for does not touch it.
    ASSERT_TRUE(MakeDirectories(tmp.Path("a/wide/inner/"), 0700));
    EXPECT_EQ(0700u, ModeOf(tmp.Path("a/wide/inner")));
    EXPECT_EQ(0755u, ModeOf(tmp.Path("a/wide")));
  });
  WithUmask(077, [&] {
    // 0777 & ~077 is 0700.
    ASSERT_TRUE(MakeDirectories(tmp.Path("masked"), 0777));
    EXPECT_EQ(0700u, ModeOf(tmp.Path("masked")));
  });

  // A relative path whose parent is the working directory.
  const std::string cwd = GetCwd();
  ASSERT_TRUE(ChangeDirectory(tmp.path()));
  // The directory part of "relative" is the empty string, which must not be refused here the way
  // an empty path is.
  EXPECT_TRUE(MakeDirectories("relative", 0755));
  ASSERT_TRUE(ChangeDirectory(cwd));
  EXPECT_TRUE(IsDirectory(tmp.Path("relative")));
}

TEST(MakeDirectoriesTest, FinalDirectoryMustBelongToTheUser) {
  TempDir tmp;
  ASSERT_TRUE(MakeDirectories(tmp.Path("mine"), 0755));
  ASSERT_TRUE(MakeDirectories(tmp.Path("open"), 0777));
  ASSERT_EQ(0, chmod(tmp.Path("open").c_str(), 0777));
  const std::string owned_by_nobody = tmp.Path("open/nobody");

  const ChildResult result = RunInChild([&] {
    if (!DropPrivileges()) _exit(99);
    umask(022);
    // Existing, but owned by root: refused, and left alone.
    errno = 0;
    // The directory exists and its mode already fits, so the owner is the only reason left to
    // refuse it.
    const bool foreign = MakeDirectories(tmp.Path("mine"), 0755);
    printf("foreign=%d errno=%d\n", foreign, errno);
    // No write permission in the parent.
    errno = 0;
    const bool denied = MakeDirectories(tmp.Path("mine/sub"), 0755);
    printf("denied=%d errno=%d\n", denied, errno);
    // A root-owned intermediate directory is fine.
    printf("own=%d\n", MakeDirectories(owned_by_nobody + "/x", 0700));
  });
  EXPECT_EQ(0, result.exit_code) << result.err;
  EXPECT_EQ("foreign=0 errno=13\ndenied=0 errno=13\nown=1\n", result.out);
  // Looked at from the parent, to show that the refused calls changed nothing on disk.
  EXPECT_EQ(0755u, ModeOf(tmp.Path("mine")));
  EXPECT_FALSE(PathExists(tmp.Path("mine/sub")));
  EXPECT_EQ(0700u, ModeOf(owned_by_nobody + "/x"));

  // A symbolic link to someone else's directory is judged by the link.
  ASSERT_EQ(0, chown(owned_by_nobody.c_str(), 65534, 65534));
  errno = 0;
  // Root could write here, but is refused all the same: what counts is who owns the directory, not
  // what the caller may do.
  EXPECT_FALSE(MakeDirectories(owned_by_nobody, 0700));
  EXPECT_EQ(EACCES, errno);
  ASSERT_EQ(0, symlink(owned_by_nobody.c_str(), tmp.Path("link").c_str()));
  // Root made the link and so owns it, which is why the call succeeds although the directory
  // behind it belongs to the other user.
  EXPECT_TRUE(MakeDirectories(tmp.Path("link"), 0700));
}

TEST(MakeDirectoriesTest, ConcurrentCreatorsAllSucceed) {
  TempDir tmp;
  const std::string target = tmp.Path("x/y/z/w");
  std::vector<pid_t> children;
  // Eight processes race to create the same four levels. Each may find a level that another one
  // made a moment ago, and that has to count as success.
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = fork();
    // _exit keeps the child from running on into the rest of the test.
    if (pid == 0) _exit(MakeDirectories(target, 0755) ? 0 : 1);
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(IsDirectory(target));
}

TEST(FileTest, QueriesOnFilesDirectoriesAndLinks) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile("", tmp.Path("plain"), 0644));
  ASSERT_TRUE(WriteFile("", tmp.Path("tool"), 0755));
  ASSERT_TRUE(WriteFile("", tmp.Path("secret"), 0600));
  ASSERT_TRUE(MakeDirectories(tmp.Path("dir"), 0755));
  ASSERT_EQ(0, symlink(tmp.Path("dir").c_str(), tmp.Path("dirlink").c_str()));
  ASSERT_EQ(0, symlink("nowhere", tmp.Path("dangling").c_str()));

  EXPECT_TRUE(PathExists(tmp.Path("plain")));
  // PathExists follows the link and finds nothing, whereas ReadDirectorySymlink below reads the
  // link's text and needs no target.
  EXPECT_FALSE(PathExists(tmp.Path("dangling")));
  EXPECT_TRUE(IsDirectory(tmp.Path("dirlink")));
  EXPECT_FALSE(IsDirectory(tmp.Path("plain")));
  EXPECT_TRUE(CanReadFile(tmp.Path("plain")));
  // Being root does not help: a directory is neither a readable nor an executable file to these
  // functions.
  EXPECT_FALSE(CanReadFile(tmp.Path("dir")));
  EXPECT_TRUE(CanExecuteFile(tmp.Path("tool")));
  EXPECT_FALSE(CanExecuteFile(tmp.Path("dir")));
  EXPECT_TRUE(CanAccessDirectory(tmp.Path("dirlink")));
  EXPECT_FALSE(CanAccessDirectory(tmp.Path("plain")));
  // With no right asked for, existence is enough.
  EXPECT_TRUE(CanAccess(tmp.Path("plain"), false, false, false));
  EXPECT_FALSE(CanAccess(tmp.Path("missing"), false, false, false));

  std::string target = "stale";
  EXPECT_TRUE(ReadDirectorySymlink(tmp.Path("dangling"), &target));
  EXPECT_EQ("nowhere", target);
  EXPECT_FALSE(ReadDirectorySymlink(tmp.Path("plain"), &target));

  // The same questions as an ordinary user, to whom root's files are closed.
  const ChildResult result = RunInChild([&] {
    if (!DropPrivileges()) _exit(99);
    // Expected digits in order: "secret" is 0600, so 0; "plain" is 0644, so 1 for reading and 0
    // for executing; "dir" is root's with 0755, where this user may read and enter but not write,
    // so 0; "tool" is 0755, so 1.
    printf("%d%d%d%d%d\n", CanReadFile(tmp.Path("secret")),
           CanReadFile(tmp.Path("plain")), CanExecuteFile(tmp.Path("plain")),
           CanAccessDirectory(tmp.Path("dir")),
           CanAccess(tmp.Path("tool"), true, false, true));
  });
  EXPECT_EQ(0, result.exit_code) << result.err;
  EXPECT_EQ("01001\n", result.out);

  // Only the link goes; the directory it led to stays. A directory itself is refused below.
  EXPECT_TRUE(UnlinkPath(tmp.Path("dirlink")));
  EXPECT_TRUE(IsDirectory(tmp.Path("dir")));
  errno = 0;
  EXPECT_FALSE(UnlinkPath(tmp.Path("dirlink")));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(UnlinkPath(tmp.Path("dir")));
}

TEST(FileTest, RenameDirectoryResults) {
  TempDir tmp;
  ASSERT_TRUE(MakeDirectories(tmp.Path("src"), 0755));
  ASSERT_TRUE(WriteFile("x", tmp.Path("src/f"), 0644));
  ASSERT_TRUE(MakeDirectories(tmp.Path("full"), 0755));
  ASSERT_TRUE(WriteFile("x", tmp.Path("full/g"), 0644));
  ASSERT_TRUE(MakeDirectories(tmp.Path("empty"), 0755));

  // A target with content has a result of its own, so a caller can tell it from other failures.
  // The refused call leaves "src" in place for the successful rename below.
  EXPECT_EQ(RENAME_DIRECTORY_NOT_EMPTY,
            RenameDirectory(tmp.Path("src"), tmp.Path("full")));
  EXPECT_EQ(RENAME_FAILURE,
            RenameDirectory(tmp.Path("missing"), tmp.Path("other")));
  // An existing target is no obstacle as long as it is empty; the rename replaces it.
  EXPECT_EQ(RENAME_OK, RenameDirectory(tmp.Path("src"), tmp.Path("empty")));
  EXPECT_TRUE(PathExists(tmp.Path("empty/f")));
  EXPECT_FALSE(PathExists(tmp.Path("src")));
}

TEST(FileTest, FatalFailuresReportAndExit) {
  TempDir tmp;
  const std::string gone = tmp.Path("gone");
  ASSERT_TRUE(MakeDirectories(gone, 0755));
  struct {
    std::function<void()> body;
    int code;
    std::string err;
  } cases[] = {
      {[&] { SyncFile(tmp.Path("missing")); }, 36,
       "Error: failed to open '" + tmp.Path("missing") +
           "' for syncing: (error: 2): No such file or directory\n"},
      {[&] {
         // getcwd fails once the working directory is removed.
         if (!ChangeDirectory(gone) || rmdir(gone.c_str()) != 0) _exit(98);
         GetCwd();
       },
       37, "Error: getcwd() failed: (error: 2): No such file or directory\n"},
      {[&] {
         // No descriptors left for the pipe; given back at exit, where
         // sanitizer runtimes still need some.
         static struct rlimit saved;
         getrlimit(RLIMIT_NOFILE, &saved);
         // atexit takes a plain function pointer, so this lambda cannot capture anything; that is
         // why the saved limit is static.
         atexit([] { setrlimit(RLIMIT_NOFILE, &saved); });
         // Only the soft limit drops to zero. With the hard limit unchanged, the handler can raise
         // it again, and descriptors that are already open, such as stderr, keep working.
         struct rlimit none = {0, saved.rlim_max};
         setrlimit(RLIMIT_NOFILE, &none);
         CreatePipe();
       },
       36, "Error: pipe(): (error: 24): Too many open files\n"},
  };
  for (const auto& c : cases) {
    const ChildResult result = RunInChild(c.body);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(c.code, result.exit_code);
    EXPECT_EQ(c.err, result.err);
  }

  ASSERT_TRUE(WriteFile("data", tmp.Path("synced"), 0644));
  // On success SyncFile returns and prints nothing.
  const ChildResult synced = RunInChild([&] { SyncFile(tmp.Path("synced")); });
  EXPECT_EQ(0, synced.exit_code);
  EXPECT_EQ("", synced.err);
}

// Records the calls unfiltered, so a doubled or stray entry shows up in the comparison.
class RecordingConsumer : public DirectoryEntryConsumer {
 public:
  void Consume(const std::string& name, bool is_directory) override {
    entries.emplace_back(name, is_directory);
  }
  std::vector<std::pair<std::string, bool>> entries;
};

TEST(DirectoryWalkTest, ForEachDirectoryEntryListsOneLevel) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile("", tmp.Path("file"), 0644));
  ASSERT_TRUE(MakeDirectories(tmp.Path("dir/inner"), 0755));
  ASSERT_EQ(0, symlink(tmp.Path("dir").c_str(), tmp.Path("dirlink").c_str()));
  ASSERT_EQ(0, symlink("nowhere", tmp.Path("dangling").c_str()));

  RecordingConsumer consumer;
  ForEachDirectoryEntry(tmp.path(), &consumer);
  // The file system decides the order of the entries, so they are sorted before comparing.
  std::sort(consumer.entries.begin(), consumer.entries.end());
  // Names arrive as full paths, without "." and "..". The flag describes the entry itself:
  // "dirlink" leads to a directory but is reported as false. "dir/inner" is one level too deep to
  // appear.
  const std::vector<std::pair<std::string, bool>> expected = {
      {tmp.Path("dangling"), false},
      {tmp.Path("dir"), true},
      {tmp.Path("dirlink"), false},
      {tmp.Path("file"), false},
  };
  EXPECT_EQ(expected, consumer.entries);

  // A missing directory and a plain file both lead to no calls at all.
  RecordingConsumer none;
  ForEachDirectoryEntry(tmp.Path("missing"), &none);
  ForEachDirectoryEntry(tmp.Path("file"), &none);
  EXPECT_TRUE(none.entries.empty());
}

TEST(DirectoryWalkTest, GetAllFilesUnderCollectsFilesWithoutFollowingLinks) {
  TempDir tmp;
  const std::string root = tmp.Path("root");
  ASSERT_TRUE(MakeDirectories(root + "/a/b/c", 0755));
  ASSERT_TRUE(MakeDirectories(root + "/empty", 0755));
  ASSERT_TRUE(MakeDirectories(tmp.Path("outside"), 0755));
  ASSERT_TRUE(WriteFile("", tmp.Path("outside/hidden"), 0644));
  for (const char* file : {"/top", "/a/one", "/a/b/two", "/a/b/c/three"}) {
    ASSERT_TRUE(WriteFile("", root + file, 0644));
  }
  ASSERT_EQ(0,
            symlink(tmp.Path("outside").c_str(), (root + "/a/link").c_str()));

  // Results are appended to what the vector already holds. The first element is kept out of the
  // sort for that reason.
  std::vector<std::string> files = {"already there"};
  GetAllFilesUnder(root, &files);
  ASSERT_FALSE(files.empty());
  EXPECT_EQ("already there", files[0]);
  std::sort(files.begin() + 1, files.end());
  // The link is listed like a file, and "hidden" behind it is not. Directories are not listed
  // themselves, so "empty" leaves no trace.
  const std::vector<std::string> expected = {
      "already there",  root + "/a/b/c/three", root + "/a/b/two",
      root + "/a/link", root + "/a/one",       root + "/top",
  };
  EXPECT_EQ(expected, files);

  // Depth first: a directory's files come right after the directory is met.
  std::vector<std::string> ordered;
  // A made-up listing replaces the disk, because only then is the order fixed. "/r/d" is reported
  // first and entered at once, so "/r/d/g" is collected before "/r/f".
  _GetAllFilesUnder("/r", &ordered,
                    [](const std::string& path, DirectoryEntryConsumer* c) {
                      if (path == "/r") {
                        c->Consume("/r/d", true);
                        c->Consume("/r/f", false);
                      } else if (path == "/r/d") {
                        c->Consume("/r/d/g", false);
                      }
                    });
  EXPECT_EQ((std::vector<std::string>{"/r/d/g", "/r/f"}), ordered);
}

TEST(FileMtimeTest, DistantFutureAndNow) {
  TempDir tmp;
  const std::string file = tmp.Path("f");
  ASSERT_TRUE(WriteFile("x", file, 0644));
  std::unique_ptr<IFileMtime> mtime(CreateFileMtime());

  // Starts as the opposite of the expected answer, so a call that does not set it is noticed.
  bool future = true;
  ASSERT_TRUE(mtime->GetIfInDistantFuture(file, &future));
  EXPECT_FALSE(future);

  // The two clock readings bracket the call, since the exact second in which it runs is not known.
  const time_t before = time(nullptr);
  ASSERT_TRUE(mtime->SetToDistantFuture(file));
  const time_t after = time(nullptr);
  EXPECT_GE(MtimeOf(file), before + 10 * kYear);
  EXPECT_LE(MtimeOf(file), after + 10 * kYear);
  ASSERT_TRUE(mtime->GetIfInDistantFuture(file, &future));
  EXPECT_TRUE(future);
  // A later launcher recognises the stamp too.
  std::unique_ptr<IFileMtime> later(CreateFileMtime());
  future = false;
  ASSERT_TRUE(later->GetIfInDistantFuture(file, &future));
  EXPECT_TRUE(future);

  ASSERT_TRUE(mtime->SetToNow(file));
  EXPECT_GE(MtimeOf(file), before);
  EXPECT_LE(MtimeOf(file), time(nullptr));
  ASSERT_TRUE(mtime->GetIfInDistantFuture(file, &future));
  EXPECT_FALSE(future);

  future = true;
  errno = 0;
  EXPECT_FALSE(mtime->GetIfInDistantFuture(tmp.Path("missing"), &future));
  EXPECT_TRUE(future);  // untouched
  EXPECT_FALSE(mtime->SetToNow(tmp.Path("missing")));
  EXPECT_FALSE(mtime->SetToDistantFuture(tmp.Path("missing")));
}

TEST(FileMtimeTest, ThresholdIsNineYearsAfterCreationExclusive) {
  TempDir tmp;
  const std::string file = tmp.Path("f");
  ASSERT_TRUE(WriteFile("x", file, 0644));
  // The threshold is only known exactly when the clock did not tick while
  // the object was made; that takes at most a couple of tries.
  std::unique_ptr<IFileMtime> mtime;
  time_t now = 0;
  for (int attempt = 0; attempt < 100 && mtime == nullptr; ++attempt) {
    now = time(nullptr);
    mtime.reset(CreateFileMtime());
    if (time(nullptr) != now) mtime.reset();
  }
  ASSERT_NE(nullptr, mtime);
  // The bound is strict: a stamp of exactly nine years is not yet distant. Stamps are set ten
  // years ahead, which leaves one year of slack: an object made at time t has its threshold at t +
  // 9 years, so it recognises a stamp set at time 0 as long as t is below one year.
  struct {
    time_t offset;
    bool future;
  } cases[] = {
      {9 * kYear - 1, false},
      {9 * kYear, false},
      {9 * kYear + 1, true},
  };
  for (const auto& c : cases) {
    const struct utimbuf times = {now + c.offset, now + c.offset};
    ASSERT_EQ(0, utime(file.c_str(), &times));
    // Again the opposite of the expected value, so that an unset result fails.
    bool future = !c.future;
    ASSERT_TRUE(mtime->GetIfInDistantFuture(file, &future));
    EXPECT_EQ(c.future, future) << "offset " << c.offset;
  }
}

// Reads the process's open descriptors from /proc, so it depends on Linux. The descriptor used for
// the listing itself is left out, as it is closed again on return. If the directory cannot be
// opened, the set is empty.
std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = dirfd(dir);
  while (const struct dirent* entry = readdir(dir)) {
    const int fd = atoi(entry->d_name);
    // atoi turns "." and ".." into 0, which would pass for standard input, so these names are
    // sorted out by their first character.
    if (entry->d_name[0] != '.' && fd != own) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

TEST(PipeTest, SendsAndReceivesWithCloseOnExecEnds) {
  // The pipe's descriptors are found as the difference between two listings, so nothing else may
  // open a file in between.
  const std::set<int> before = OpenDescriptors();
  std::unique_ptr<IPipe> pipe(CreatePipe());
  std::set<int> created;
  for (int fd : OpenDescriptors()) {
    if (before.count(fd) == 0) created.insert(fd);
  }
  ASSERT_EQ(2u, created.size());
  for (int fd : created) {
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }

  ASSERT_TRUE(pipe->Send("hello", 5));
  char buffer[16] = {};
  int error = -1;
  // Receive hands over the five bytes that are there and does not wait for the buffer to fill.
  EXPECT_EQ(5, pipe->Receive(buffer, sizeof(buffer), &error));
  EXPECT_EQ(READ_OK, error);
  EXPECT_EQ("hello", std::string(buffer));
  EXPECT_TRUE(pipe->Send("", 0));

  // A negative size is refused in both directions. The error pointer is optional, as the last call
  // shows.
  EXPECT_FALSE(pipe->Send("x", -1));
  error = -1;
  EXPECT_EQ(-1, pipe->Receive(buffer, -1, &error));
  EXPECT_EQ(READ_OTHER_ERROR, error);
  EXPECT_EQ(-1, pipe->Receive(buffer, -1, nullptr));

  // Destroying the object has to close both ends; fcntl then fails on the old numbers. A file
  // opened before this check could be given one of them again.
  pipe.reset();
  for (int fd : created) EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << "still open";
}

// Interrupts a thread blocked in a read: a handler without SA_RESTART.
class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action = {};
    // The handler does nothing but has to exist, because by default SIGUSR1 ends the process.
    // Without SA_RESTART the blocked read returns with EINTR instead of being resumed by the
    // kernel.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &old_action_));
  }
  void TearDown() override { sigaction(SIGUSR1, &old_action_, nullptr); }

  // Signals `thread` until `done` is set or about ten seconds have passed.
  static bool InterruptUntil(std::thread& thread,
                             const std::atomic<bool>& done) {
    // One signal is not enough: if it arrives before the thread blocks in its read, the handler
    // runs and the read then blocks as if nothing had happened. The thread must not be joined yet,
    // since its handle is in use.
    for (int i = 0; i < 1000 && !done; ++i) {
      pthread_kill(thread.native_handle(), SIGUSR1);
      usleep(10000);
    }
    return done;
  }

  struct sigaction old_action_;
};

TEST_F(InterruptTest, PipeReceiveReportsTheInterruption) {
  std::unique_ptr<IPipe> pipe(CreatePipe());
  std::atomic<bool> done(false);
  int result = 0;
  int error = -1;
  std::thread reader([&] {
    char byte;
    result = pipe->Receive(&byte, 1, &error);
    done = true;
  });
  const bool interrupted = InterruptUntil(reader, done);
  if (!interrupted) pipe->Send("x", 1);  // unblock before failing
  // Joined before the assertion, because leaving the test with a joinable thread would end the
  // process. The plain variables written by the reader may also be read only after this.
  reader.join();
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(-1, result);
  EXPECT_EQ(READ_INTERRUPTED, error);

  // The pipe still works after the interruption.
  ASSERT_TRUE(pipe->Send("y", 1));
  char byte = 0;
  EXPECT_EQ(1, pipe->Receive(&byte, 1, nullptr));
  EXPECT_EQ('y', byte);
}

// Unlike Receive, ReadFrom keeps an interruption to itself and reads on until end of file.
TEST_F(InterruptTest, ReadFromRetriesInterruptedReads) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  std::atomic<bool> started(false);
  std::atomic<bool> done(false);
  std::string content;
  bool ok = false;
  int read_error = -1;
  std::thread reader([&] {
    started = true;
    ok = ReadFrom(fds[0], &content);
    done = true;
  });
  while (!started) usleep(1000);
  // Interrupt the blocked read for a while, then deliver data and EOF.
  for (int i = 0; i < 20; ++i) {
    pthread_kill(reader.native_handle(), SIGUSR1);
    usleep(5000);
  }
  // The write end has to be closed after the data. ReadFrom stops only at end of file, so
  // otherwise the join would never return.
  ASSERT_EQ(3, write(fds[1], "abc", 3));
  close(fds[1]);
  reader.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ("abc", content);

  // ReadFromHandle classifies errors itself.
  char byte;
  // This descriptor was closed above, so the read fails with EBADF, which falls under the other
  // errors.
  EXPECT_EQ(-1, ReadFromHandle(fds[1], &byte, 1, &read_error));
  EXPECT_EQ(READ_OTHER_ERROR, read_error);
  close(fds[0]);
  ASSERT_EQ(0, ::pipe(fds));
  // The write end stays open on purpose: an empty pipe then gives EAGAIN, whereas with no writer
  // left the read would report end of file.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  EXPECT_EQ(-1, ReadFromHandle(fds[0], &byte, 1, &read_error));
  EXPECT_EQ(READ_AGAIN, read_error);
  close(fds[0]);
  close(fds[1]);
}

TEST(WriteToStdOutErrTest, WritesAllBytesAndReportsBrokenPipe) {
  const ChildResult ok = RunInChild([] {
    const char data[] = {'o', '\0', 'k'};
    // The argument is evaluated first, so the three bytes go out before printf adds the result, 0.
    // The last parameter picks the stream: true for stdout, false for stderr.
    printf("%d", WriteToStdOutErr(data, 3, true));
    fprintf(stderr, "%d", WriteToStdOutErr("err", 3, false));
  });
  // The length is given because a plain literal would end at the zero byte.
  EXPECT_EQ(std::string("o\0k0", 4), ok.out);
  EXPECT_EQ("err0", ok.err);

  const ChildResult broken = RunInChild([] {
    // Otherwise the signal would end the child before the failed write could be reported.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe(fds) != 0) _exit(98);
    // With the only read end gone, a write to the pipe fails with EPIPE.
    close(fds[0]);
    // The launcher's standard output is unbuffered.
    setvbuf(stdout, nullptr, _IONBF, 0);
    dup2(fds[1], STDOUT_FILENO);
    fprintf(stderr, "%d", WriteToStdOutErr("x", 1, true));
  });
  EXPECT_EQ(0, broken.exit_code);
  EXPECT_EQ("2", broken.err);  // WRITE_BROKEN_PIPE
}

TEST(WriteToStdOutErrTest, NonBlockingOutputLosesNothing) {
  // Someone sharing the pipe made it non-blocking: a slow reader must still
  // get every byte, in order.
  const ChildResult r = RunInChild([] {
    int fds[2];
    if (pipe(fds) != 0) _exit(98);
    // The flag belongs to the open pipe end, not to the descriptor number, so it also applies to
    // the copy that dup2 makes.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    // The launcher's standard output is unbuffered.
    setvbuf(stdout, nullptr, _IONBF, 0);
    dup2(fds[1], STDOUT_FILENO);
    // Closing this and, later, standard output removes the last writers; only then does the reader
    // see end of file and the join return.
    close(fds[1]);
    // One MiB is far more than a Linux pipe holds by default (64 KiB), so the writer keeps meeting
    // a full pipe while the reader sleeps after each chunk.
    std::string data(1 << 20, '\0');
    // The pattern repeats every 23 bytes, and 4096 leaves a remainder of 2 (178 * 23 = 4094), so a
    // lost or swapped chunk shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = 'a' + i % 23;
    std::string received;
    std::thread reader([&] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
        received.append(buffer, n);
        usleep(200);
      }
    });
    const int result = WriteToStdOutErr(data.data(), data.size(), true);
    close(STDOUT_FILENO);
    reader.join();
    // Reported on stderr, because standard output is closed by now.
    fprintf(stderr, "%d %s", result, received == data ? "whole" : "cut");
  });
  EXPECT_EQ(0, r.exit_code);
  EXPECT_EQ("0 whole", r.err);  // WRITE_OK
}

}  // namespace
}  // namespace tamso_util
