#include "src/main/cpp/workspace_layout.h"

#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/tamso_util_platform.h"

namespace tamso {
namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

// A private directory tree under /tmp, removed with everything in it.
class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/velto_layout_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) {
      char real[PATH_MAX];
      root_ = realpath(tmpl, real) != nullptr ? real : tmpl;
    }
  }
  ~TempTree() {
    if (!root_.empty())
      nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  const std::string& root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  void MakeDirs(const std::string& rel) const {
    std::string path = root_;
    size_t start = 0;
    while (start <= rel.size()) {
      size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      path += "/" + rel.substr(start, end - start);
      mkdir(path.c_str(), 0755);
      start = end + 1;
    }
  }
  void WriteFile(const std::string& rel, const std::string& content,
                 mode_t mode = 0644) const {
    const size_t slash = rel.rfind('/');
    if (slash != std::string::npos) MakeDirs(rel.substr(0, slash));
    int fd = open(Path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << rel;
    ASSERT_EQ(static_cast<ssize_t>(content.size()),
              write(fd, content.data(), content.size()));
    close(fd);
  }

 private:
  std::string root_;
};

TEST(WorkspaceLayoutTest, NearestMarkedDirectoryWins) {
  TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  tree.WriteFile("u/WORKSPACE", "");
  tree.WriteFile("u/src/p/WORKSPACE", "");
  tree.MakeDirs("u/src/p/sub/deeper");
  tree.MakeDirs("other");
  WorkspaceLayout layout;

  EXPECT_EQ(tree.Path("u/src/p"),
            layout.GetWorkspace(tree.Path("u/src/p/sub/deeper")));
  EXPECT_EQ(tree.Path("u/src/p"), layout.GetWorkspace(tree.Path("u/src/p")));
  EXPECT_EQ(tree.Path("u"), layout.GetWorkspace(tree.Path("u/src")));
  EXPECT_EQ("", layout.GetWorkspace(tree.Path("other")));
}

TEST(WorkspaceLayoutTest, KindsOfMarker) {
  TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  tree.MakeDirs("dir/WORKSPACE");
  tree.WriteFile("target", "");
  tree.MakeDirs("link");
  ASSERT_EQ(0, symlink(tree.Path("target").c_str(),
                       tree.Path("link/WORKSPACE").c_str()));
  tree.MakeDirs("dangling");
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
  bool InWorkspace(const std::string& dir) const override {
    probed.push_back(dir);
    return dir == marked;
  }
  std::string marked;
  mutable std::vector<std::string> probed;
};

TEST(WorkspaceLayoutTest, RootIsTestedOnlyAsTheStartingDirectory) {
  RecordingLayout layout;
  layout.marked = "/";
  EXPECT_EQ("", layout.GetWorkspace("/a/b"));
  EXPECT_EQ((std::vector<std::string>{"/a/b", "/a"}), layout.probed);

  layout.probed.clear();
  EXPECT_EQ("/", layout.GetWorkspace("/"));
  EXPECT_EQ((std::vector<std::string>{"/"}), layout.probed);
}

TEST(WorkspaceLayoutDeathTest, EmptyCwdIsAProgrammingError) {
  WorkspaceLayout layout;
  EXPECT_DEATH(
      layout.GetWorkspace(""),
      "src/main/cpp/workspace_layout:40: .*Assertion `!cwd.empty\\(\\)' "
      "failed");
}

TEST(WorkspaceLayoutTest, OutputRootIsThePlatformDefault) {
  const char* saved = getenv("HOME");
  const std::string old_home = saved != nullptr ? saved : "";
  setenv("HOME", "/home/u", 1);
  WorkspaceLayout layout;
  EXPECT_EQ("/home/u/.cache/velto", layout.GetOutputRoot());
  EXPECT_EQ(tamso::GetOutputRoot(), layout.GetOutputRoot());
  if (saved != nullptr) {
    setenv("HOME", old_home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

TEST(WorkspaceLayoutTest, RelativizeWorkspacePrefix) {
  WorkspaceLayout layout;
  EXPECT_EQ(12u, std::string(WorkspaceLayout::WorkspacePrefix).size());
  std::string path = "%workspace%/tools/other.rc";
  EXPECT_TRUE(layout.WorkspaceRelativizeRcFilePath("/w", &path));
  EXPECT_EQ("/w/tools/other.rc", path);
  // Outside a workspace the rest is relative to the current directory.
  path = "%workspace%/tools/other.rc";
  EXPECT_TRUE(layout.WorkspaceRelativizeRcFilePath("", &path));
  EXPECT_EQ("tools/other.rc", path);
}

TEST(WorkspaceLayoutTest, CandidateRcFiles) {
  TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  tree.WriteFile("w/tools/velto.rc", "");
  tree.WriteFile("bin/velto", "", 0755);
  tree.WriteFile("bin/velto.veltorc", "");
  tree.WriteFile("bin/vv", "", 0755);
  WorkspaceLayout layout;

  std::vector<std::string> result;
  layout.FindCandidateTamsorcPaths(tree.Path("w"), tree.root(), "bin/velto", {},
                                   &result);
  ASSERT_EQ(3u, result.size());
  EXPECT_EQ(tree.Path("w/tools/velto.rc"), result[0]);
  EXPECT_EQ(tree.Path("bin/velto.veltorc"), result[1]);
  EXPECT_EQ(FindSystemWideTamsorc(), result[2]);

  // A launcher under another name looks for its own rc file; a directory
  // of the rc file's name is not readable as one.
  tree.MakeDirs("w2/tools/velto.rc");
  result.clear();
  layout.FindCandidateTamsorcPaths(tree.Path("w2"), "/", tree.Path("bin/vv"),
                                   {}, &result);
  ASSERT_EQ(3u, result.size());
  EXPECT_EQ("", result[0]);
  EXPECT_EQ("", result[1]);
}

}  // namespace
}  // namespace tamso
