// System queries: output root, hashed directories, the secure output root,
// terminal rules, standard streams, PATH lookups, scheduling.

#include "src/main/cpp/tamso_util_system.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/scoped_env.h"
#include "src/test/cpp/test_support/temp_dir.h"
#include "src/test/cpp/test_support/terminal.h"

namespace tamso {
namespace {

using tamso_test::ChildResult;
using tamso_test::ModeOf;
using tamso_test::OpenTerminal;
using tamso_test::RunInChild;
using tamso_test::TempDir;

using tamso_test::ScopedEnv;

TEST(OutputRootTest, FollowsHomeOrThePasswordDatabase) {
  {
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ("/home/u/.cache/velto", GetOutputRoot());
  }
  {
    // Set but empty: the password database is not consulted.
    ScopedEnv home("HOME", "");
    EXPECT_EQ("/tmp", GetOutputRoot());
  }
  {
    // A null value stands for an unset variable, unlike the empty string above, and this is the
    // case where the password database is asked.
    ScopedEnv home("HOME", nullptr);
    struct passwd* pw = getpwuid(getuid());
    // Computed by the same rule as the code under test, so the check holds for whichever user runs
    // it: no entry, or an entry with an empty directory, falls back to /tmp.
    std::string expected = pw != nullptr && pw->pw_dir[0] != '\0'
                               ? std::string(pw->pw_dir) + "/.cache/velto"
                               : "/tmp";
    EXPECT_EQ(expected, GetOutputRoot());
  }
}

TEST(HashedBaseDirTest, IsTheRootJoinedWithTheHexDigest) {
  EXPECT_EQ("/r/d41d8cd98f00b204e9800998ecf8427e", GetHashedBaseDir("/r", ""));
  // The directory name is the MD5 digest of the second argument in 32 lower-case hex digits; this
  // is the well-known digest of "abc". Another hash, or upper case, would send a given path to a
  // different directory.
  EXPECT_EQ("/r/900150983cd24fb0d6963f7d28e17f72",
            GetHashedBaseDir("/r", "abc"));
  EXPECT_EQ(GetHashedBaseDir("/r", "/w"), GetHashedBaseDir("/r", "/w"));
  EXPECT_NE(GetHashedBaseDir("/r", "/w"), GetHashedBaseDir("/r", "/w2"));
}

// What follows every refusal of the output root.
constexpr char kWayOut[] =
    "Choose a directory you own and can write with the startup option "
    "--output_user_root=<dir> (on the command line, or on a \"startup\" line "
    "of an rc file).\n";

// Runs CreateSecureOutputRoot(root) under umask 022 in a child, which
// returns "ok" unless the call ended it.
ChildResult CreateRootInChild(const std::string& root) {
  // The umask belongs to the process, so setting it in the child leaves the test program's own
  // untouched. A refusal ends the child with its message on stderr, and then the value comes back
  // empty instead of "ok".
  return RunInChild([&] {
    umask(022);
    CreateSecureOutputRoot(root);
    return std::string("ok");
  });
}

TEST(CreateSecureOutputRootTest, CreatesMissingRootWithParents) {
  TempDir tmp;
  std::string root = tmp.Path("a/b/_velto_u");
  ChildResult r = CreateRootInChild(root);
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(0755u, ModeOf(root));
}

TEST(CreateSecureOutputRootTest, TakesWriteBitsOffAnOpenRoot) {
  TempDir tmp;
  std::string root = tmp.Path("root");
  ASSERT_EQ(0, mkdir(root.c_str(), 0700));
  // mkdir() masks its mode with the umask but chmod() does not, so a separate chmod() is needed to
  // be sure of 0777. The group and other write bits then have to go: 0777 & ~022 = 0755.
  ASSERT_EQ(0, chmod(root.c_str(), 0777));
  ChildResult r = CreateRootInChild(root);
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(0755u, ModeOf(root));
}

TEST(CreateSecureOutputRootTest, AcceptsOwnSymlinkToOwnDirectory) {
  TempDir tmp;
  std::string target = tmp.Path("real");
  std::string link = tmp.Path("link");
  ASSERT_EQ(0, mkdir(target.c_str(), 0755));
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  ChildResult r = CreateRootInChild(link);
  EXPECT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ("ok", r.value);
  // The link is accepted as the root, and the mode is checked on the directory behind it, which
  // was already 0755 and must stay so.
  EXPECT_EQ(0755u, ModeOf(target));
}

TEST(CreateSecureOutputRootTest, RefusesRootOwnedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir tmp;
  // Owned by root; the launcher below runs as nobody.
  std::string root = tmp.Path("root");
  ASSERT_EQ(0, mkdir(root.c_str(), 0755));
  ChildResult r = RunInChild([&] {
    // Privileges are dropped in the child alone: a process that has given up root this way cannot
    // take it back, and the test itself still needs it.
    if (!tamso_test::DropPrivileges()) return std::string("setuid failed");
    CreateSecureOutputRoot(root);
    return std::string("accepted");
  });
  EXPECT_TRUE(r.Exited(36)) << r.status << " " << r.value;
  // The directory exists, yet the refusal is worded as a mkdir() failure with EACCES (13),
  // followed by the advice in kWayOut.
  EXPECT_EQ("Error: mkdir('" + root + "'): (error: 13): Permission denied\n" +
                std::string(kWayOut),
            r.err);
}

TEST(CreateSecureOutputRootTest, RefusesAFile) {
  TempDir tmp;
  std::string root = tmp.Path("file");
  // If open() fails, close(-1) fails as well, so this one assertion covers both calls.
  ASSERT_EQ(0, close(open(root.c_str(), O_CREAT | O_WRONLY, 0644)));
  ChildResult r = RunInChild([&] {
    CreateSecureOutputRoot(root);
    return std::string("accepted");
  });
  EXPECT_TRUE(r.Exited(36));
  // Only the operation, the path and the advice are checked, which leaves the error number and its
  // text open.
  EXPECT_NE(std::string::npos, r.err.find("mkdir('" + root + "')")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find(kWayOut)) << r.err;
}

// A home directory velto cannot write: the default output root below it
// cannot be made, and the message says how to put it elsewhere.
TEST(CreateSecureOutputRootTest, UnwritableHomeNamesTheWayOut) {
  TempDir tmp;
  tmp.WriteFile("home_file", "");
  tmp.MakeDirs("home_of_root");  // root's, 0755
  struct Case {
    const char* home;
    bool unprivileged;
    const char* error;
  } cases[] = {
      {"home_file", false, "(error: 20): Not a directory"},
      {"home_of_root", true, "(error: 13): Permission denied"},
      {"home_of_root/missing", true, "(error: 13): Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    // Three levels below the home are missing, so the failure happens further up than the root
    // itself. The message must still name the whole root: for home_file it is
    // mkdir('.../home_file/.cache/velto/_velto_u') with error 20, because a path component is a
    // plain file.
    const std::string root = tmp.Path(c.home) + "/.cache/velto/_velto_u";
    ChildResult r = RunInChild([&] {
      if (c.unprivileged && !tamso_test::DropPrivileges()) {
        return std::string("cannot drop privileges");
      }
      CreateSecureOutputRoot(root);
      return std::string("accepted");
    });
    EXPECT_TRUE(r.Exited(36)) << r.status << " " << r.value;
    EXPECT_EQ("Error: mkdir('" + root + "'): " + c.error + "\n" + kWayOut,
              r.err);
  }
}

// Runs IsStandardTerminal and GetTerminalColumns in a child whose stdout and
// stderr are a pseudo-terminal of `cols` columns, or /dev/null when cols < 0.
std::string TerminalAnswers(int cols) {
  ChildResult r = RunInChild([cols] {
    const int out =
        cols >= 0 ? OpenTerminal(cols) : open("/dev/null", O_WRONLY);
    if (out < 0) return std::string("no pty");
    // Kept so that the real stderr can be put back after the two queries; otherwise anything the
    // child printed later would go to the terminal or /dev/null and miss the capture.
    int saved_err = dup(STDERR_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    bool terminal = IsStandardTerminal();
    int columns = GetTerminalColumns();
    dup2(saved_err, STDERR_FILENO);
    // The answer is one string such as "tty 100" or "notty 80", which the callers take apart at
    // the space.
    return std::string(terminal ? "tty " : "notty ") + std::to_string(columns);
  });
  return r.value;
}

// A terminal alone is not enough. TERM must be set, not empty and not one of the refused names;
// "xterm-mono" is refused while "xterm-256color" passes, so the prefix does not decide. EMACS
// counts when it is "t" but not when it is "yes", and INSIDE_EMACS counts when it is not empty.
TEST(TerminalTest, StandardTerminalNeedsCursorControlAndNoEmacs) {
  struct Case {
    const char* term;
    const char* emacs;
    const char* inside_emacs;
    bool on_tty;
    bool expected;
  } cases[] = {
      {"xterm", nullptr, nullptr, true, true},
      {"xterm", nullptr, nullptr, false, false},
      {nullptr, nullptr, nullptr, true, false},
      {"", nullptr, nullptr, true, false},
      {"dumb", nullptr, nullptr, true, false},
      {"emacs", nullptr, nullptr, true, false},
      {"xterm-mono", nullptr, nullptr, true, false},
      {"symbolics", nullptr, nullptr, true, false},
      {"9term", nullptr, nullptr, true, false},
      {"xterm-256color", nullptr, nullptr, true, true},
      {"xterm", "t", nullptr, true, false},
      {"xterm", "yes", nullptr, true, true},
      {"xterm", nullptr, "29.1,comint", true, false},
      {"xterm", nullptr, "", true, true},
  };
  for (const Case& c : cases) {
    // The variables are set in this process, and the child forked by TerminalAnswers() inherits
    // them.
    ScopedEnv term("TERM", c.term);
    ScopedEnv emacs("EMACS", c.emacs);
    ScopedEnv inside("INSIDE_EMACS", c.inside_emacs);
    std::string answer = TerminalAnswers(c.on_tty ? 100 : -1);
    // rfind() with position 0 is a prefix test. A plain search would be wrong here, since "notty
    // 80" contains "tty " as well.
    EXPECT_EQ(c.expected, answer.rfind("tty ", 0) == 0)
        << "TERM=" << (c.term ? c.term : "(unset)")
        << " EMACS=" << (c.emacs ? c.emacs : "(unset)")
        << " INSIDE_EMACS=" << (c.inside_emacs ? c.inside_emacs : "(unset)")
        << " tty=" << c.on_tty << ": " << answer;
  }
}

// COLUMNS must be a number from start to end or the default of 80 applies: "120" gives 120 but
// "120x" gives 80. There is no range check, so "0" and "-5" come through unchanged and users of
// the width must cope with them.
TEST(TerminalTest, ColumnsFromTheTerminalElseFromColumns) {
  struct Case {
    int tty_cols;  // < 0: no terminal
    const char* columns;
    int expected;
  } cases[] = {
      {132, "50", 132},   // the terminal wins
      {-1, "120", 120},   //
      {-1, "120x", 80},   // trailing garbage
      {-1, "", 80},       //
      {-1, nullptr, 80},  //
      {-1, "0", 0},       // taken as given
      {-1, "-5", -5},     //
      {-1, "abc", 80},    //
  };
  for (const Case& c : cases) {
    ScopedEnv columns("COLUMNS", c.columns);
    ScopedEnv term("TERM", "xterm");
    std::string answer = TerminalAnswers(c.tty_cols);
    // Cuts "notty 120" down to "120"; whether it was a terminal does not matter in this test.
    std::string number = answer.substr(answer.find(' ') + 1);
    EXPECT_EQ(std::to_string(c.expected), number)
        << "tty cols " << c.tty_cols
        << " COLUMNS=" << (c.columns ? c.columns : "(unset)");
  }
}

std::string FdTarget(int fd) {
  char buf[256];
  ssize_t n =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, 256);
  // A closed descriptor has no entry under /proc/self/fd, so readlink() fails. On success it adds
  // no terminating zero, so the string is built from the returned length.
  return n < 0 ? "(closed)" : std::string(buf, n);
}

TEST(SetupStdStreamsTest, FillsClosedStandardDescriptorsWithDevNull) {
  ChildResult r = RunInChild([] {
    // Must come before the close() below, since it is the one way back to the captured stderr.
    int saved_err = dup(STDERR_FILENO);
    close(STDIN_FILENO);
    close(STDERR_FILENO);
    SetupStdStreams();
    std::string answer = FdTarget(0) + " " + FdTarget(2) + " ";
    // The access modes matter too: stdin has to be read-only and stderr write-only, and a single
    // descriptor opened one way and copied to both would not match.
    answer += std::to_string(fcntl(0, F_GETFL) & O_ACCMODE) + " ";
    answer += std::to_string(fcntl(2, F_GETFL) & O_ACCMODE) + " ";
    // Nothing opened later may land on a standard descriptor.
    int fd = open("/proc/self/stat", O_RDONLY);
    // open() gives the lowest free number, so a result above 2 shows that 0, 1 and 2 are all
    // taken.
    answer += fd > 2 ? "later-fd-ok" : "later-fd=" + std::to_string(fd);
    // Unbuffered: a partial line shows up at once.
    int p[2];
    if (pipe(p) != 0) return std::string("no pipe");
    // Replaces the descriptor under stdout but not the FILE object, so the buffering that
    // SetupStdStreams() chose stays in force for the fputs().
    dup2(p[1], STDOUT_FILENO);
    fputs("x", stdout);
    // If the byte were still in the stdio buffer, a blocking read would hang, because this process
    // keeps the write end open. Non-blocking, it fails at once and the answer is "buffered".
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    char c = 0;
    answer += read(p[0], &c, 1) == 1 && c == 'x' ? " unbuffered" : " buffered";
    dup2(saved_err, STDERR_FILENO);
    return answer;
  });
  EXPECT_EQ("/dev/null /dev/null " + std::to_string(O_RDONLY) + " " +
                std::to_string(O_WRONLY) + " later-fd-ok unbuffered",
            r.value);
}

TEST(WhichTest, WalksPathSkippingDirectoriesAndNonExecutables) {
  TempDir tmp;
  std::string dir_entry = tmp.Path("d1");
  std::string plain_entry = tmp.Path("d2");
  std::string good_entry = tmp.Path("d3");
  std::string cwd = tmp.Path("cwd");
  for (const std::string& d : {dir_entry, plain_entry, good_entry, cwd}) {
    ASSERT_EQ(0, mkdir(d.c_str(), 0755));
  }
  // A directory with mode 0755 has its execute bits set, so a lookup that tested permission alone
  // would stop here instead of going on.
  ASSERT_EQ(0, mkdir((dir_entry + "/prog").c_str(), 0755));
  // Mode 0644 has no execute bit, and then not even root passes an execute check, so the result is
  // the same for any user.
  ASSERT_EQ(0, close(open((plain_entry + "/prog").c_str(), O_CREAT | O_WRONLY,
                          0644)));
  ASSERT_EQ(
      0, close(open((good_entry + "/prog").c_str(), O_CREAT | O_WRONLY, 0755)));
  // The entries are, in order, a missing directory, one where prog is a directory, one where it is
  // not executable, an empty entry (the two colons) and the good one.
  std::string path =
      "/nope:" + dir_entry + ":" + plain_entry + "::" + good_entry;

  ChildResult r = RunInChild([&] {
    setenv("PATH", path.c_str(), 1);
    if (chdir(cwd.c_str()) != 0) return std::string("chdir failed");
    // The working directory has no prog yet, so the empty entry yields nothing and the search
    // reaches d3.
    std::string before = Which("prog");
    // The empty entry is the current directory, searched before d3.
    close(open("prog", O_CREAT | O_WRONLY, 0755));
    std::string after = Which("prog");
    return before + "|" + after + "|" + Which("absent");
  });
  // The text ends in "|" because a program that is not found gives an empty string and does not
  // end the process, unlike a missing PATH.
  EXPECT_EQ(good_entry + "/prog|./prog|", r.value);
}

TEST(WhichTest, DiesWithoutPath) {
  // The cast is needed because a braced list of "" and a bare nullptr has no common type to
  // deduce. Empty and unset must behave alike.
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    ChildResult r = RunInChild([value] {
      if (value) {
        setenv("PATH", value, 1);
      } else {
        unsetenv("PATH");
      }
      return Which("javac");
    });
    EXPECT_TRUE(r.Exited(36));
    EXPECT_EQ("Could not get PATH to find javac\n", r.err);
  }
}

TEST(DefaultJavabaseTest, JavaHomeElseTwoLevelsAboveResolvedJavac) {
  TempDir tmp;
  std::string jdk = tmp.Path("jvm/jdk");
  ASSERT_EQ(0, mkdir(tmp.Path("jvm").c_str(), 0755));
  ASSERT_EQ(0, mkdir(jdk.c_str(), 0755));
  ASSERT_EQ(0, mkdir((jdk + "/bin").c_str(), 0755));
  ASSERT_EQ(0, mkdir(tmp.Path("bin").c_str(), 0755));
  ASSERT_EQ(
      0, close(open((jdk + "/bin/javac").c_str(), O_CREAT | O_WRONLY, 0755)));
  ASSERT_EQ(
      0, symlink((jdk + "/bin/javac").c_str(), tmp.Path("bin/javac").c_str()));
  char real_tmp[4096];
  ASSERT_NE(nullptr, realpath(tmp.path().c_str(), real_tmp));

  ChildResult r = RunInChild([&] {
    // An empty JAVA_HOME is returned as it stands, with no search for javac; that starts once the
    // variable is unset.
    setenv("JAVA_HOME", "", 1);
    std::string empty_home = GetDefaultHostJavabase();
    setenv("JAVA_HOME", "/opt/j", 1);
    std::string set_home = GetDefaultHostJavabase();
    unsetenv("JAVA_HOME");
    setenv("PATH", tmp.Path("bin").c_str(), 1);
    return "[" + empty_home + "][" + set_home + "][" +
           GetDefaultHostJavabase() + "]";
  });
  // The link <tmp>/bin/javac resolves to <real_tmp>/jvm/jdk/bin/javac, and taking off "javac" and
  // "bin" leaves <real_tmp>/jvm/jdk. Without resolving the link first, the answer would be <tmp>.
  EXPECT_EQ("[][/opt/j][" + std::string(real_tmp) + "/jvm/jdk]", r.value);

  ChildResult missing = RunInChild([&] {
    unsetenv("JAVA_HOME");
    // This directory exists but holds just jdk, so PATH is valid and the failure is the missing
    // javac.
    setenv("PATH", tmp.Path("jvm").c_str(), 1);
    return GetDefaultHostJavabase();
  });
  EXPECT_TRUE(missing.Exited(36));
  EXPECT_EQ("Could not find javac\n", missing.err);
}

TEST(UserNameTest, UserElseThePasswordDatabase) {
  ChildResult r = RunInChild([] {
    setenv("USER", "alice", 1);
    std::string from_env = GetUserName();
    setenv("USER", "", 1);
    return from_env + " " + GetUserName();
  });
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(nullptr, pw);
  EXPECT_EQ(std::string("alice ") + pw->pw_name, r.value);

  // Changing to a foreign uid takes root, so other users stop here with the first half checked.
  if (geteuid() != 0) return;
  // A uid that the password database does not know.
  ChildResult unknown = RunInChild([] {
    unsetenv("USER");
    if (setuid(54321) != 0) return std::string("setuid failed");
    return GetUserName();
  });
  EXPECT_TRUE(unknown.Exited(36)) << unknown.value;
  // Only the start of the message is compared, because the error number after a failed lookup
  // differs between systems.
  EXPECT_EQ(0u, unknown.err.find("Error: $USER is not set, and unable to look "
                                 "up name of current user: (error: "))
      << unknown.err;
}

TEST(SetSchedulingTest, LowersCpuAndIoPriority) {
  ChildResult r = RunInChild([] {
    // In ioprio_get, 1 selects a single process and 0 means the caller. The C library has no
    // wrapper for it, hence syscall().
    int io_before = static_cast<int>(syscall(SYS_ioprio_get, 1, 0));
    // With false and -1 neither setting may change, which accounts for the leading "0 1" of the
    // answer.
    SetScheduling(false, -1);
    std::string answer =
        std::to_string(sched_getscheduler(0) == SCHED_BATCH) + " " +
        std::to_string(static_cast<int>(syscall(SYS_ioprio_get, 1, 0)) ==
                       io_before);
    SetScheduling(true, 7);
    answer += " " + std::to_string(sched_getscheduler(0) == SCHED_BATCH) + " " +
              std::to_string(syscall(SYS_ioprio_get, 1, 0));
    return answer;
  });
  // The I/O priority keeps its class above bit 13 and its level below: class 2 (best effort) with
  // level 7, the lowest, is 16384 + 7 = 16391, so the whole answer is "0 1 1 16391".
  EXPECT_EQ("0 1 1 " + std::to_string((2 << 13) | 7), r.value) << r.err;
}

TEST(WarnFilesystemTypeTest, WarnsOnlyWhenThePathCannotBeExamined) {
  TempDir tmp;
  ChildResult r = RunInChild([&] {
    // Must print nothing, since the stderr compared below is exactly the one line from the missing
    // path.
    WarnFilesystemType(tmp.path());
    WarnFilesystemType(tmp.Path("missing"));
    return std::string();
  });
  // A path that cannot be examined earns a warning and no more: the call returns and the child
  // exits normally.
  EXPECT_TRUE(r.Exited(0));
  EXPECT_EQ("WARNING: couldn't get file system type information for '" +
                tmp.Path("missing") + "': No such file or directory\n",
            r.err);
}

}  // namespace
}  // namespace tamso
