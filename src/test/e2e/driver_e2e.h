// Helpers shared by the driver's end-to-end tests.

#ifndef VELTO_SRC_TEST_E2E_DRIVER_E2E_H_
#define VELTO_SRC_TEST_E2E_DRIVER_E2E_H_

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/test/e2e/e2e_fixture.h"

namespace velto_e2e {

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every regular file below `dir`, at any depth.
inline void FilesUnder(const std::string& dir, std::vector<std::string>* out) {
  for (const std::string& name : ListDir(dir)) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      FilesUnder(path, out);
    } else {
      out->push_back(path);
    }
  }
}

// A process id that names no process right now.
inline int UnusedPid() {
  for (int pid = 4000000; pid > 300; pid -= 7919) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return pid;
  }
  return 4194000;
}

// Launch options that only add to the environment.
inline LaunchOptions WithEnv(const std::vector<std::string>& env) {
  LaunchOptions options;
  options.env = env;
  return options;
}

inline bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

inline bool AnyStartsWith(const std::vector<std::string>& v,
                          const std::string& prefix) {
  for (const std::string& s : v) {
    if (s.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + what.size())) {
    ++n;
  }
  return n;
}

}  // namespace velto_e2e

#endif  // VELTO_SRC_TEST_E2E_DRIVER_E2E_H_
