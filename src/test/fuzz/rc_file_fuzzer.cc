// Fuzz target: the rc-file parser, with its imports and loop detection, and
// the line tokenizer under it.
//
// The input holds two files, split at its first NUL byte: the rc file
// "main.rc" and "other.rc", both in a scratch workspace that is also the
// current directory, so that the first can import the second by a relative,
// an absolute or a %workspace%/ path (and either can import itself).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/main/cpp/option_processor.h"
#include "src/main/cpp/rc_file.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/fuzz/exit_trap.h"
#include "src/test/fuzz/scratch_dir.h"

namespace {

using RcFile = tamso::OptionProcessor::RcFile;
using RcOption = tamso::OptionProcessor::RcOption;

tamso::WorkspaceLayout* layout = nullptr;
std::string* workspace = nullptr;

void CheckTokens(const std::string& text) {
  std::vector<std::string> words;
  tamso_util::Tokenize(text, '#', &words);
  for (const std::string& word : words) FUZZ_CHECK(!word.empty());
}

void ParseMain(const std::string& workspace_root) {
  // Owns the rc files as the option processor does.
  std::vector<std::unique_ptr<RcFile>> rc_files;
  std::map<std::string, std::vector<RcOption>> rc_options;
  std::string error;
  rc_files.push_back(std::make_unique<RcFile>(*workspace + "/main.rc", 0));
  tamso_exit_code::ExitCode result = rc_files[0]->Parse(
      workspace_root, layout, &rc_files, &rc_options, &error);

  FUZZ_CHECK(result == tamso_exit_code::SUCCESS ||
             result == tamso_exit_code::COMMAND_LINE_ERROR ||
             result == tamso_exit_code::INTERNAL_ERROR);
  FUZZ_CHECK(result == tamso_exit_code::SUCCESS || !error.empty());
  for (size_t i = 0; i < rc_files.size(); ++i) {
    FUZZ_CHECK(rc_files[i]->Index() == static_cast<int>(i));
  }
  for (const auto& command : rc_options) {
    FUZZ_CHECK(!command.first.empty());
    FUZZ_CHECK(command.first != "import");
    FUZZ_CHECK(!command.second.empty());
    for (const RcOption& option : command.second) {
      FUZZ_CHECK(option.rcfile_index() >= 0 &&
                 static_cast<size_t>(option.rcfile_index()) < rc_files.size());
      FUZZ_CHECK(!option.option().empty());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  velto_fuzz::KeepArtifactsInStartingDir(argc, argv);
  layout = new tamso::WorkspaceLayout();
  workspace = new std::string(velto_fuzz::MakeScratchDir("rc"));
  velto_fuzz::WriteFileOrDie(*workspace + "/WORKSPACE", "");

  // Builds what the parser keeps in statics before orphans are tracked.
  velto_fuzz::ScopedCurrentDir in_workspace(*workspace);
  const char kWarmUp[] = "startup --batch\nbuild --jobs=4\n";
  velto_fuzz::WriteFileOrDie(*workspace + "/main.rc", kWarmUp);
  velto_fuzz::RunTrappingExit([] { ParseMain(*workspace); }, nullptr);
  velto_fuzz::ReleaseOrphansOfExit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (velto_fuzz::MentionsSystemFiles(data, size)) return 0;
  velto_fuzz::ScopedCurrentDir in_workspace(*workspace);
  const char* text = reinterpret_cast<const char*>(data);
  const char* nul =
      size == 0 ? nullptr : static_cast<const char*>(memchr(text, '\0', size));
  size_t main_size = nul == nullptr ? size : static_cast<size_t>(nul - text);
  std::string main_rc(text, main_size);
  std::string other_rc = nul == nullptr
                             ? std::string()
                             : std::string(nul + 1, size - main_size - 1);
  velto_fuzz::WriteFileOrDie(*workspace + "/main.rc", main_rc);
  velto_fuzz::WriteFileOrDie(*workspace + "/other.rc", other_rc);

  CheckTokens(main_rc);
  velto_fuzz::RunTrappingExit([] { ParseMain(*workspace); }, nullptr);
  // Outside a workspace, %workspace%/ imports are relative to the current
  // directory.
  if (main_rc.find("%workspace%") != std::string::npos ||
      other_rc.find("%workspace%") != std::string::npos) {
    velto_fuzz::RunTrappingExit([] { ParseMain(""); }, nullptr);
  }
  return 0;
}
