// A kept Java verdict holds only for the runtime it was made for, and only
// when read from a file that nobody else can have written.

#include "src/main/cpp/java_verdict.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/server_files.h"
#include "src/test/cpp/test_support/slurp.h"
#include "src/test/cpp/test_support/temp_dir.h"

namespace tamso {
namespace {

using tamso_test::Slurp;
using tamso_test::TempDir;

const uid_t kNobody = 65534;

// A directory that cannot be opened gives the same empty set as one without entries. Names that
// start with a dot are listed, apart from "." and "..", so leftover temporary files show up
// whatever they are called.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

void SetMtime(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

// What a JVM loads besides its launcher, each its own path as content.
const char* const kRuntimeFiles[] = {"lib/modules", "lib/server/libjvm.so",
                                     "lib/jvm.cfg"};

// jdk1/bin/java-real, reached through the link jdk1/bin/java, and the Java
// home "home", a link to jdk1; jdk2 is a copy of jdk1.
class Runtime {
 public:
  // jdk1 and jdk2 get the same bytes, so a test that swaps them shows that content alone does not
  // decide the key. A constructor cannot use ASSERT_EQ, which returns on failure, hence EXPECT_EQ.
  Runtime() {
    for (const char* jdk : {"jdk1", "jdk2"}) {
      const std::string home = jdk;
      tmp_.WriteFile(home + "/bin/java-real", "java", 0755);
      EXPECT_EQ(0, symlink("java-real", tmp_.Path(home + "/bin/java").c_str()));
      for (const char* file : kRuntimeFiles) {
        tmp_.WriteFile(home + "/" + file, file, 0644);
      }
    }
    EXPECT_EQ(0, symlink("jdk1", Home().c_str()));
  }

  std::string Path(const std::string& relative) const {
    return tmp_.Path(relative);
  }
  void WriteFile(const std::string& relative, const std::string& content,
                 mode_t mode) const {
    tmp_.WriteFile(relative, content, mode);
  }
  std::string Home() const { return tmp_.Path("home"); }
  std::string Exe() const { return Home() + "/bin/java"; }
  std::string Key(const std::string& minimum = "11",
                  const std::string& install = "0123") const {
    return JavaVerdictKey(Exe(), Home(), minimum, install);
  }
  // Just a path: the directory does not exist until a test or KeepJavaVerdict creates it.
  std::string ServerDir() const { return tmp_.Path("server"); }

 private:
  TempDir tmp_;
};

class JavaVerdictTest : public ::testing::Test {
 protected:
  Runtime rt_;
};

// Each case runs on a fresh Runtime, so changes do not add up. The key is taken twice before the
// change, to show that it is stable, and once after it.
TEST_F(JavaVerdictTest, AnyChangeToTheRuntimeChangesTheKey) {
  struct Case {
    std::string change;
    std::function<void(const Runtime&)> apply;
  };
  std::vector<Case> cases = {
      {"another file in its place",
       [](const Runtime& rt) {
         // Same content, size and mode as the old file. Writing it under another name first keeps
         // both files in existence at once, so the new one cannot be given the old one's inode
         // number.
         rt.WriteFile("jdk1/bin/new", "java", 0755);
         ASSERT_EQ(0, rename(rt.Path("jdk1/bin/new").c_str(),
                             rt.Path("jdk1/bin/java-real").c_str()));
       }},
      {"another size",
       [](const Runtime& rt) {
         struct stat st;
         ASSERT_EQ(0, stat(rt.Path("jdk1/bin/java-real").c_str(), &st));
         ASSERT_EQ(0, truncate(rt.Path("jdk1/bin/java-real").c_str(),
                               st.st_size + 1));
         SetMtime(rt.Path("jdk1/bin/java-real"), st.st_mtim.tv_sec);
       }},
      {"another modification time",
       [](const Runtime& rt) {
         SetMtime(rt.Path("jdk1/bin/java-real"), 1000000000);
       }},
      {"another mode",
       [](const Runtime& rt) {
         ASSERT_EQ(0, chmod(rt.Path("jdk1/bin/java-real").c_str(), 0700));
       }},
      // Same file, same resolved path: only the link's own text differs.
      {"another target text of the executable's link",
       [](const Runtime& rt) {
         ASSERT_EQ(0, unlink(rt.Path("jdk1/bin/java").c_str()));
         ASSERT_EQ(0, symlink("./java-real", rt.Path("jdk1/bin/java").c_str()));
       }},
      {"the Java home's link pointed at another runtime",
       [](const Runtime& rt) {
         // The executable is reached through the home link, so it now resolves to another file,
         // though one with the same content.
         ASSERT_EQ(0, unlink(rt.Home().c_str()));
         ASSERT_EQ(0, symlink("jdk2", rt.Home().c_str()));
       }},
  };
  for (const char* file : kRuntimeFiles) {
    const std::string name = file;
    // The name is captured by value, as the lambda runs after this loop has ended. The replacement
    // holds the same bytes the constructor wrote.
    cases.push_back(
        {"another " + name + " in its place", [name](const Runtime& rt) {
           rt.WriteFile("jdk1/new", name, 0644);
           ASSERT_EQ(0, rename(rt.Path("jdk1/new").c_str(),
                               rt.Path("jdk1/" + name).c_str()));
         }});
    cases.push_back({name + " removed", [name](const Runtime& rt) {
                       ASSERT_EQ(0, unlink(rt.Path("jdk1/" + name).c_str()));
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    Runtime rt;
    const std::string before = rt.Key();
    // An empty key means that there is none, and two of them would pass the comparison below.
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before, rt.Key()) << "unchanged runtime, unstable key";
    c.apply(rt);
    EXPECT_NE(before, rt.Key());
  }
  EXPECT_NE(rt_.Key("11"), rt_.Key("17"));
  EXPECT_NE(rt_.Key("11", "0123"), rt_.Key("11", "4567"));
}

TEST_F(JavaVerdictTest, ARuntimeWithoutTheFilesOfANewerOneHasAKey) {
  // Java 8 keeps its JVM elsewhere and has no lib/modules.
  for (const char* file : kRuntimeFiles) {
    // Absence does not prevent a key, yet it counts in it: the test above expects removing one of
    // these files to change the key.
    ASSERT_EQ(0, unlink(rt_.Path(std::string("jdk1/") + file).c_str()));
  }
  EXPECT_NE("", rt_.Key());
  EXPECT_EQ(rt_.Key(), rt_.Key());
}

// First bin/java points at a missing file, then at itself; following it fails either way, and the
// answer is an empty key.
TEST_F(JavaVerdictTest, NoKeyForAnExecutableThatCannotBeExamined) {
  ASSERT_EQ(0, unlink(rt_.Path("jdk1/bin/java-real").c_str()));
  EXPECT_EQ("", rt_.Key());
  // A link loop.
  ASSERT_EQ(0, unlink(rt_.Path("jdk1/bin/java").c_str()));
  ASSERT_EQ(0, symlink("java", rt_.Path("jdk1/bin/java").c_str()));
  EXPECT_EQ("", rt_.Key());
}

TEST_F(JavaVerdictTest, AKeptVerdictHoldsForItsKeyOnly) {
  const std::string key = rt_.Key();
  EXPECT_FALSE(HasJavaVerdict(rt_.ServerDir(), key));

  KeepJavaVerdict(rt_.ServerDir(), key, /*create_dir=*/true);
  struct stat st;
  ASSERT_EQ(0, stat(rt_.ServerDir().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_TRUE(HasJavaVerdict(rt_.ServerDir(), key));
  EXPECT_FALSE(HasJavaVerdict(rt_.ServerDir(), rt_.Key("17")));
  EXPECT_FALSE(HasJavaVerdict(rt_.ServerDir(), ""));
  EXPECT_EQ((std::set<std::string>{"java.verdict"}), Names(rt_.ServerDir()));

  // An empty key neither matches nor replaces what is kept, so a runtime that could not be
  // examined leaves the verdict in place.
  KeepJavaVerdict(rt_.ServerDir(), "", true);
  EXPECT_TRUE(HasJavaVerdict(rt_.ServerDir(), key)) << "an empty key replaced the verdict";
}

// Each case spoils a verdict that was just shown to hold, so the refusal at the end comes from the
// arrangement. The key stays the same, as nothing in the runtime is touched.
TEST_F(JavaVerdictTest, OnlyATrustedVerdictIsBelieved) {
  struct Case {
    const char* arrangement;
    std::function<void(const Runtime&)> apply;
  };
  const std::vector<Case> cases = {
      {"a link to a file holding the key",
       [](const Runtime& rt) {
         // The file behind the link has the right key, owner and mode; the link alone is what
         // disqualifies it.
         rt.WriteFile("elsewhere", rt.Key(), 0600);
         ASSERT_EQ(0, unlink((rt.ServerDir() + "/java.verdict").c_str()));
         ASSERT_EQ(0, symlink(rt.Path("elsewhere").c_str(),
                              (rt.ServerDir() + "/java.verdict").c_str()));
       }},
      {"a file of another user",
       [](const Runtime& rt) {
         ASSERT_EQ(0, chown((rt.ServerDir() + "/java.verdict").c_str(), kNobody,
                            kNobody));
       }},
      {"a directory that others may write to",
       [](const Runtime& rt) {
         ASSERT_EQ(0, chmod(rt.ServerDir().c_str(), 0770));
       }},
      {"a directory of another user",
       [](const Runtime& rt) {
         ASSERT_EQ(0, chown(rt.ServerDir().c_str(), kNobody, kNobody));
       }},
      {"a link in the directory's place",
       [](const Runtime& rt) {
         // The link leads to the very same directory, so its owner, mode and content are still
         // right.
         ASSERT_EQ(0, rename(rt.ServerDir().c_str(), rt.Path("real").c_str()));
         ASSERT_EQ(0, symlink("real", rt.ServerDir().c_str()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arrangement);
    // Cases are picked by their text: one that needs chown has to say "another user" in its
    // arrangement, or it fails for an ordinary user.
    if (geteuid() != 0 && strstr(c.arrangement, "another user") != nullptr) {
      continue;  // Only root can give a file away.
    }
    Runtime rt;
    KeepJavaVerdict(rt.ServerDir(), rt.Key(), true);
    ASSERT_TRUE(HasJavaVerdict(rt.ServerDir(), rt.Key()));
    c.apply(rt);
    EXPECT_FALSE(HasJavaVerdict(rt.ServerDir(), rt.Key()));
  }
}

TEST_F(JavaVerdictTest, KeepingReplacesALinkAndWritesNothingThroughIt) {
  ASSERT_EQ(0, mkdir(rt_.ServerDir().c_str(), 0700));
  rt_.WriteFile("target", "untouched", 0600);
  ASSERT_EQ(0, symlink(rt_.Path("target").c_str(),
                       (rt_.ServerDir() + "/java.verdict").c_str()));
  KeepJavaVerdict(rt_.ServerDir(), rt_.Key(), false);
  EXPECT_EQ("untouched", Slurp(rt_.Path("target"), "<missing>"));
  // A link would be refused when read, so this also shows that a regular file has taken its place.
  EXPECT_TRUE(HasJavaVerdict(rt_.ServerDir(), rt_.Key()));
}

TEST_F(JavaVerdictTest, NothingIsKeptWhereItCouldNotBeBelieved) {
  // Missing, and not to be created.
  KeepJavaVerdict(rt_.ServerDir(), rt_.Key(), false);
  EXPECT_NE(0, access(rt_.ServerDir().c_str(), F_OK));
  // Writable by others.
  ASSERT_EQ(0, mkdir(rt_.ServerDir().c_str(), 0700));
  // The umask cuts the mode given to mkdir but not the one given to chmod, so the write bits for
  // group and others are certain to be set.
  ASSERT_EQ(0, chmod(rt_.ServerDir().c_str(), 0777));
  KeepJavaVerdict(rt_.ServerDir(), rt_.Key(), true);
  EXPECT_TRUE(Names(rt_.ServerDir()).empty());
}

// Four children keep the two keys by turns, 200 times each, while this process reads. The keys
// differ in letter and length, so a mixture or a cut-off one equals neither.
TEST_F(JavaVerdictTest, WritersAtOnceLeaveOneWholeVerdict) {
  ASSERT_EQ(0, mkdir(rt_.ServerDir().c_str(), 0700));
  // Large enough that a torn write would show.
  const std::vector<std::string> keys = {std::string(300000, 'a'),
                                         std::string(200000, 'b')};
  std::vector<pid_t> writers;
  for (int w = 0; w < 4; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 200; ++i) {
        KeepJavaVerdict(rt_.ServerDir(), keys[(w + i) % 2], false);
      }
      // Skips the destructors and exit handlers the child inherited, so that the fixture is torn
      // down in the parent alone.
      _exit(0);
    }
    writers.push_back(pid);
  }
  int torn = 0;
  int seen = 0;
  for (int i = 0; i < 500; ++i) {
    std::string content;
    // Early reads may come before the first verdict exists. Those that fail are left out of the
    // count, and the failure message tells how many were compared.
    if (ReadServerFile(rt_.ServerDir(), "java.verdict", &content) ==
        SERVER_FILE_OK) {
      ++seen;
      if (content != keys[0] && content != keys[1]) ++torn;
    }
  }
  for (pid_t pid : writers) {
    int status;
    // The writers have to be done before the last checks, which look for one whole verdict and no
    // temporary file in a directory at rest.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(0, torn) << "of " << seen << " reads";
  EXPECT_TRUE(HasJavaVerdict(rt_.ServerDir(), keys[0]) ||
              HasJavaVerdict(rt_.ServerDir(), keys[1]));
  EXPECT_EQ((std::set<std::string>{"java.verdict"}), Names(rt_.ServerDir()))
      << "no writer's temporary file is left";
}

}  // namespace
}  // namespace tamso
