/*
 * Gives the fuzz targets scratch directories and files on disk, and keeps the process's current
 * directory and the fuzzer's flags consistent with them. MakeScratchDir records each directory it
 * makes in a list that one exit handler empties. ScopedCurrentDir enters a directory and goes back
 * through a descriptor opened on first use. KeepArtifactsInStartingDir reads the current
 * directory, so it has to run before a ScopedCurrentDir changes it.
 */
#include "src/test/fuzz/scratch_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/test/cpp/test_support/temp_dir.h"
#include "src/test/fuzz/exit_trap.h"

namespace velto_fuzz {

namespace {

std::vector<std::string>* scratch_dirs = nullptr;
int starting_dir = -1;
// The extended argument vector lives as long as the process, as argv does.
std::string* artifact_flag = nullptr;
char** artifact_argv = nullptr;

// Scratch files are rewritten for every input: memory is much faster than a
// disk that flushes a file truncated and written again.
std::string ScratchRoot() {
  const char* tmpdir = getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] != '\0') return tmpdir;
  if (access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return "/tmp";
}

void RemoveScratchDirs() {
  for (const std::string& dir : *scratch_dirs) tamso_test::RemoveTree(dir);
}

}  // namespace

std::string MakeScratchDir(const char* tag) {
  const std::string root = ScratchRoot();
  const std::string dir =
      tamso_test::MakeTempDir(root, std::string("velto-fuzz-") + tag + ".");
  if (dir.empty()) {
    Fail("velto_fuzz: cannot make a scratch directory in %s", root.c_str());
  }
  // The handler is registered once, with the first directory. The list is never deleted, so it
  // still exists when the handler runs.
  if (scratch_dirs == nullptr) {
    scratch_dirs = new std::vector<std::string>();
    atexit(RemoveScratchDirs);
  }
  scratch_dirs->push_back(dir);
  return dir;
}

ScopedCurrentDir::ScopedCurrentDir(const std::string& dir) {
  // Opened once and kept: later scopes return to this same directory, even when one scope is
  // nested in another.
  if (starting_dir < 0) {
    starting_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (starting_dir < 0) Fail("velto_fuzz: cannot open the current directory");
  }
  if (chdir(dir.c_str()) != 0) Fail("velto_fuzz: cannot enter %s", dir.c_str());
}

ScopedCurrentDir::~ScopedCurrentDir() {
  if (fchdir(starting_dir) != 0) {
    Fail("velto_fuzz: cannot return to the starting directory");
  }
}

void KeepArtifactsInStartingDir(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (strncmp((*argv)[i], "-artifact_prefix=", 17) == 0) return;
  }
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) Fail("velto_fuzz: getcwd failed");
  artifact_flag = new std::string("-artifact_prefix=");
  *artifact_flag += cwd;
  *artifact_flag += "/";
  free(cwd);
  // Two slots more than argc: one for the added flag, one for the closing null. With argc 3 the
  // array has 5 slots, and index 4 holds the null.
  artifact_argv = new char*[*argc + 2];
  artifact_argv[0] = (*argv)[0];
  artifact_argv[1] = &(*artifact_flag)[0];
  for (int i = 1; i < *argc; ++i) artifact_argv[i + 1] = (*argv)[i];
  artifact_argv[*argc + 1] = nullptr;
  *argc += 1;
  *argv = artifact_argv;
}

void WriteFileOrDie(const std::string& path, const std::string& content) {
  if (!tamso_test::WriteFile(path, content)) {
    Fail("velto_fuzz: cannot write %s: %s", path.c_str(), strerror(errno));
  }
}

bool MentionsSystemFiles(const uint8_t* data, size_t size) {
  std::string text;
  text.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c != '\'' && c != '"' && c != '\\' && c != '\n' && c != '\r') {
      text.push_back(c);
    }
  }
  // A plain substring match, so /home/developer is skipped too.
  for (const char* root : {"/dev", "/proc", "/sys"}) {
    if (text.find(root) != std::string::npos) return true;
  }
  return false;
}

}  // namespace velto_fuzz
