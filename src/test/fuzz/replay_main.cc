// Runs a fuzz target without libFuzzer: every file named on the command line,
// and every file directly inside a named directory, is fed to the target once,
// in name order; libFuzzer's flags are ignored. The normal build trees replay
// the checked-in corpus this way.

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "src/test/cpp/test_support/slurp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
    __attribute__((weak));

namespace {

bool ListInputs(const std::string& path, std::vector<std::string>* inputs) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    inputs->push_back(path);
    return true;
  }
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    fprintf(stderr, "cannot list %s\n", path.c_str());
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    std::string file = path + "/" + name;
    if (name[0] != '.' && stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      names.push_back(file);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  inputs->insert(inputs->end(), names.begin(), names.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;  // a libFuzzer flag
    if (!ListInputs(argv[i], &inputs)) return 1;
  }
  if (inputs.empty()) {
    fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  for (const std::string& input : inputs) {
    std::string content;
    if (!tamso_test::Slurp(input, &content)) {
      fprintf(stderr, "cannot read %s\n", input.c_str());
      return 1;
    }
    // A copy of its own size, as libFuzzer hands it over, so that reading
    // past the end is caught.
    const std::vector<uint8_t> data(content.begin(), content.end());
    fprintf(stderr, "replaying %s (%zu bytes)\n", input.c_str(), data.size());
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  fprintf(stderr, "replayed %zu inputs\n", inputs.size());
  return 0;
}
