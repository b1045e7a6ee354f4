/*
 * Checks how the workspace is found by walking up from a directory to the nearest WORKSPACE entry,
 * and how rc file candidates and the output root are derived. Tests of markers and rc files build
 * a temporary tree, while the walk itself is observed through a subclass that overrides
 * InWorkspace and needs no files. Lookups that find nothing give empty strings, which the tests
 * compare directly.
 */
#include "src/main/cpp/workspace_layout.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/tamso_util_system.h"
#include "src/test/cpp/test_support/scoped_env.h"
#include "src/test/cpp/test_support/temp_dir.h"

namespace tamso {
namespace {

using tamso_test::ScopedEnv;
using tamso_test::TempDir;

TEST(WorkspaceLayoutTest, NearestMarkedDirectoryWins) {
  TempDir tree;
  ASSERT_FALSE(tree.path().empty());
  tree.WriteFile("u/WORKSPACE", "");
  tree.WriteFile("u/src/p/WORKSPACE", "");
  tree.MakeDirs("u/src/p/sub/deeper");
  tree.MakeDirs("other");
  WorkspaceLayout layout;

  EXPECT_EQ(tree.Path("u/src/p"),
            layout.GetWorkspace(tree.Path("u/src/p/sub/deeper")));
  EXPECT_EQ(tree.Path("u/src/p"), layout.GetWorkspace(tree.Path("u/src/p")));
  // This directory has a marker below it but none of its own; the search goes up, not down, and
  // ends at "u".
  EXPECT_EQ(tree.Path("u"), layout.GetWorkspace(tree.Path("u/src")));
  // The walk goes on above the temporary tree, so this holds as long as no directory over it has a
  // marker.
  EXPECT_EQ("", layout.GetWorkspace(tree.Path("other")));
}

TEST(WorkspaceLayoutTest, KindsOfMarker) {
  TempDir tree;
  ASSERT_FALSE(tree.path().empty());
  // The marker may be a directory as well as a file.
  tree.MakeDirs("dir/WORKSPACE");
  tree.WriteFile("target", "");
  tree.MakeDirs("link");
  ASSERT_EQ(0, symlink(tree.Path("target").c_str(),
                       tree.Path("link/WORKSPACE").c_str()));
  tree.MakeDirs("dangling");
  // A link counts through its target, so one that points to nothing marks no workspace.
  ASSERT_EQ(0, symlink(tree.Path("missing").c_str(),
                       tree.Path("dangling/WORKSPACE").c_str()));
  WorkspaceLayout layout;

  EXPECT_TRUE(layout.InWorkspace(tree.Path("dir")));
  EXPECT_TRUE(layout.InWorkspace(tree.Path("link")));
  EXPECT_FALSE(layout.InWorkspace(tree.Path("dangling")));
  EXPECT_EQ("", layout.GetWorkspace(tree.Path("dangling")));
}

// Records which directories the search looks at, without a file system.
class RecordingLayout : public WorkspaceLayout {
 public:
  // Replaces the file test that GetWorkspace makes for each directory, so the order of the calls
  // is the path of the walk.
  bool InWorkspace(const std::string& dir) const override {
    probed.push_back(dir);
    return dir == marked;
  }
  std::string marked;
  // Mutable because the overridden method is const and still has to record.
  mutable std::vector<std::string> probed;
};

TEST(WorkspaceLayoutTest, RootIsTestedOnlyAsTheStartingDirectory) {
  RecordingLayout layout;
  layout.marked = "/";
  EXPECT_EQ("", layout.GetWorkspace("/a/b"));
  // The walk stops before "/", although "/" is marked here.
  EXPECT_EQ((std::vector<std::string>{"/a/b", "/a"}), layout.probed);

  layout.probed.clear();
  EXPECT_EQ("/", layout.GetWorkspace("/"));
  EXPECT_EQ((std::vector<std::string>{"/"}), layout.probed);
}

TEST(WorkspaceLayoutDeathTest, EmptyCwdIsAProgrammingError) {
  WorkspaceLayout layout;
  // The pattern holds the text of an assert and its line number, 40. The test therefore needs a
  // build with assertions on, and moving that line changes the expectation.
  EXPECT_DEATH(
      layout.GetWorkspace(""),
      "src/main/cpp/workspace_layout:40: .*Assertion `!cwd.empty\\(\\)' "
      "failed");
}

TEST(WorkspaceLayoutTest, OutputRootIsThePlatformDefault) {
  // The expected root is built on HOME, so the variable is fixed for this test.
  ScopedEnv home("HOME", "/home/u");
  WorkspaceLayout layout;
  EXPECT_EQ("/home/u/.cache/velto", layout.GetOutputRoot());
  EXPECT_EQ(tamso::GetOutputRoot(), layout.GetOutputRoot());
}

TEST(WorkspaceLayoutTest, RelativizeWorkspacePrefix) {
  WorkspaceLayout layout;
  // The 12 characters of "%workspace%/" include the slash, so the rest of the path starts at
  // "tools".
  EXPECT_EQ(12u, std::string(WorkspaceLayout::WorkspacePrefix).size());
  std::string path = "%workspace%/tools/other.rc";
  EXPECT_TRUE(layout.WorkspaceRelativizeRcFilePath("/w", &path));
  EXPECT_EQ("/w/tools/other.rc", path);
  // Outside a workspace the rest is relative to the current directory.
  path = "%workspace%/tools/other.rc";
  EXPECT_TRUE(layout.WorkspaceRelativizeRcFilePath("", &path));
  // No slash is put in front, which would have turned the path into one from the root.
  EXPECT_EQ("tools/other.rc", path);
}

TEST(WorkspaceLayoutTest, CandidateRcFiles) {
  TempDir tree;
  ASSERT_FALSE(tree.path().empty());
  tree.WriteFile("w/tools/velto.rc", "");
  tree.WriteFile("bin/velto", "", 0755);
  tree.WriteFile("bin/velto.veltorc", "");
  tree.WriteFile("bin/vv", "", 0755);
  WorkspaceLayout layout;

  std::vector<std::string> result;
  // The launcher path is relative here and is resolved against the second argument; the later call
  // passes an absolute one.
  layout.FindCandidateTamsorcPaths(tree.Path("w"), tree.path(), "bin/velto", {},
                                   &result);
  ASSERT_EQ(3u, result.size());
  // The order is fixed: the workspace's file, the one beside the launcher, then the system-wide
  // one.
  EXPECT_EQ(tree.Path("w/tools/velto.rc"), result[0]);
  EXPECT_EQ(tree.Path("bin/velto.veltorc"), result[1]);
  EXPECT_EQ(FindSystemWideTamsorc(), result[2]);

  // A launcher under another name looks for its own rc file; a directory
  // of the rc file's name is not readable as one.
  tree.MakeDirs("w2/tools/velto.rc");
  result.clear();
  layout.FindCandidateTamsorcPaths(tree.Path("w2"), "/", tree.Path("bin/vv"),
                                   {}, &result);
  // A candidate that cannot be used keeps its slot as an empty string, so the position still tells
  // where an entry came from.
  ASSERT_EQ(3u, result.size());
  EXPECT_EQ("", result[0]);
  EXPECT_EQ("", result[1]);
}

}  // namespace
}  // namespace tamso
