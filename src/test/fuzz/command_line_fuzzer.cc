// Fuzz target: splitting the command line and processing the startup options,
// with real StartupOptions and the rc files of a small scratch workspace.
//
// The input is the argument vector, its words separated by NUL bytes; the
// first word is the launcher's path. What follows the input's first line feed,
// if it has one, becomes the workspace's user rc file (.veltorc), so that the
// input's own rc startup options meet its command line. The workspace rc file
// always sets a few startup options and imports a second file.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "src/main/cpp/option_processor.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/fuzz/exit_trap.h"
#include "src/test/fuzz/scratch_dir.h"

namespace {

tamso::WorkspaceLayout* layout = nullptr;
std::string* workspace = nullptr;

std::vector<std::string> SplitAtNul(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  if (size == 0) return words;
  const char* text = reinterpret_cast<const char*>(data);
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || text[i] == '\0') {
      words.emplace_back(text + start, i - start);
      start = i + 1;
    }
  }
  return words;
}

void Parse(const std::vector<std::string>& args) {
  tamso::OptionProcessor processor(
      layout, std::make_unique<tamso::StartupOptions>(layout));
  std::string split_error;
  std::unique_ptr<tamso::CommandLine> split =
      processor.SplitCommandLine(args, &split_error);

  std::string error;
  tamso_exit_code::ExitCode result =
      processor.ParseOptions(args, *workspace, *workspace, &error);
  FUZZ_CHECK(result == tamso_exit_code::SUCCESS ||
             result == tamso_exit_code::COMMAND_LINE_ERROR ||
             result == tamso_exit_code::INTERNAL_ERROR);
  FUZZ_CHECK(result == tamso_exit_code::SUCCESS || !error.empty());
  if (split == nullptr) {
    FUZZ_CHECK(result == tamso_exit_code::COMMAND_LINE_ERROR);
    FUZZ_CHECK(error == split_error);
    return;
  }
  if (result != tamso_exit_code::SUCCESS) return;

  // Applying the options walks the words again; it must find the command
  // where splitting did (--version standing for one), and pass every word
  // after it on untouched.
  const bool version =
      std::find(split->startup_args.begin(), split->startup_args.end(),
                "--version") != split->startup_args.end();
  FUZZ_CHECK(processor.GetCommand() ==
             (version ? std::string("version") : split->command));
  std::vector<std::string> arguments;
  processor.GetCommandArguments(&arguments);
  // The command word itself may be empty; the preamble then still comes.
  if (!split->command.empty() || !split->command_args.empty()) {
    FUZZ_CHECK(!arguments.empty());
  }
  if (!arguments.empty()) {
    FUZZ_CHECK(arguments[0] == "--rc_source=client");
    FUZZ_CHECK(arguments.size() >= split->command_args.size());
    FUZZ_CHECK(std::equal(split->command_args.begin(),
                          split->command_args.end(),
                          arguments.end() - split->command_args.size()));
  }

  // What validation lets through.
  const tamso::StartupOptions* options = processor.GetParsedStartupOptions();
  FUZZ_CHECK(options->io_nice_level <= 7);
  FUZZ_CHECK(options->max_idle_secs >= 0);
  FUZZ_CHECK(options->experimental_oom_more_eagerly_threshold >= 0);
  FUZZ_CHECK(options->connect_timeout_secs >= 1 &&
             options->connect_timeout_secs <= 120);
  FUZZ_CHECK(options->command_port >= 0 && options->command_port <= 65535);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  velto_fuzz::KeepArtifactsInStartingDir(argc, argv);
  layout = new tamso::WorkspaceLayout();
  std::string scratch = velto_fuzz::MakeScratchDir("command-line");
  workspace = new std::string(scratch + "/workspace");
  std::string home = scratch + "/home";
  if (mkdir(workspace->c_str(), 0755) != 0 ||
      mkdir((*workspace + "/tools").c_str(), 0755) != 0 ||
      mkdir(home.c_str(), 0755) != 0) {
    velto_fuzz::Fail("cannot create the scratch workspace");
  }
  velto_fuzz::WriteFileOrDie(*workspace + "/WORKSPACE", "");
  const char kRc[] =
      "startup --max_idle_secs=5 --host_jvm_args\n"
      "build --jobs=4\n"
      "import %workspace%/tools/more.rc\n";
  velto_fuzz::WriteFileOrDie(*workspace + "/tools/velto.rc", kRc);
  const char kMore[] = "startup -Xmx1g\ntest --test_output=errors\n";
  velto_fuzz::WriteFileOrDie(*workspace + "/tools/more.rc", kMore);
  // No rc file from the real home directory, no lookup of the user.
  setenv("HOME", home.c_str(), 1);
  setenv("USER", "fuzz", 1);
  unsetenv("TEST_TMPDIR");

  // Builds what the parser keeps in statics before orphans are tracked.
  velto_fuzz::ScopedCurrentDir in_workspace(*workspace);
  velto_fuzz::RunTrappingExit([] { Parse({"velto", "build"}); }, nullptr);
  velto_fuzz::RunTrappingExit([] { Parse({"velto", "--batch=1"}); }, nullptr);
  velto_fuzz::ReleaseOrphansOfExit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (velto_fuzz::MentionsSystemFiles(data, size)) return 0;
  velto_fuzz::ScopedCurrentDir in_workspace(*workspace);
  const uint8_t* line_feed =
      size == 0 ? nullptr
                : static_cast<const uint8_t*>(memchr(data, '\n', size));
  std::string user_rc = *workspace + "/.veltorc";
  if (line_feed == nullptr) {
    unlink(user_rc.c_str());
  } else {
    velto_fuzz::WriteFileOrDie(
        user_rc, std::string(reinterpret_cast<const char*>(line_feed) + 1,
                             size - static_cast<size_t>(line_feed - data) - 1));
    size = static_cast<size_t>(line_feed - data);
  }
  std::vector<std::string> args = SplitAtNul(data, size);
  velto_fuzz::RunTrappingExit([&args] { Parse(args); }, nullptr);
  return 0;
}
