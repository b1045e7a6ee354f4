/*
 * Turns the launcher's words, the rc files and the environment into parsed startup options, a
 * command word and the arguments that go with it. ParseOptions drives it all: it splits the words
 * to check them and to find the rc file options, reads the rc files, applies the startup options
 * and then builds the command's arguments. The order matters, since rc_files_ and rc_options_ must
 * be filled before the later steps read them, and startup_args_ must be known before the command
 * word can be found. The getters give the full result only after ParseOptions has returned
 * SUCCESS.
 */
#include "src/main/cpp/option_processor.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/main/cpp/rc_file.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/tamso_util.h"
#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/cpp/workspace_layout.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace tamso {

using tamso_exit_code::COMMAND_LINE_ERROR;
using tamso_exit_code::ExitCode;
using tamso_exit_code::SUCCESS;

// Takes over the default options, which parsing then changes in place. The layout stays the
// caller's and must still exist when ParseOptions runs.
OptionProcessor::OptionProcessor(
    const WorkspaceLayout* workspace_layout,
    std::unique_ptr<StartupOptions> default_startup_options)
    : startup_args_(0),
      initialized_(false),
      workspace_layout_(workspace_layout),
      parsed_startup_options_(std::move(default_startup_options)) {}

OptionProcessor::~OptionProcessor() {}

// Checks and splits the words without applying any option. A unary option and its separate value
// are joined, so {"x", "--opt", "v", "build", "t"} gives the startup argument "--opt=v", the
// command "build" and the argument "t". On failure it returns null with `error` set.
std::unique_ptr<CommandLine> OptionProcessor::SplitCommandLine(
    const std::vector<std::string>& args, std::string* error) const {
  if (args.empty()) {
    *error = "Unable to split command line, args is empty";
    return nullptr;
  }
  const std::string product =
      parsed_startup_options_->GetLowercaseProductName();
  const std::string& launcher_path = args[0];
  std::vector<std::string> startup_args;
  size_t i = 1;
  while (i < args.size() && IsArg(args[i])) {
    const std::string& arg = args[i];
    if (parsed_startup_options_->IsNullary(arg)) {
      startup_args.push_back(arg);
      i += 1;
    } else if (parsed_startup_options_->IsUnary(arg)) {
      if (arg.find('=') != std::string::npos) {
        startup_args.push_back(arg);
        i += 1;
      } else if (i + 1 < args.size()) {
        // The next word is taken as the value whatever it looks like, even if it starts with a
        // dash.
        startup_args.push_back(arg + "=" + args[i + 1]);
        i += 2;
      } else {
        tamso_util::StringPrintf(
            error,
            "Startup option '%s' expects a value.\n"
            "Usage: '%s=somevalue' or '%s somevalue'.\n"
            "  For more info, run '%s help startup_options'.",
            arg.c_str(), arg.c_str(), arg.c_str(), product.c_str());
        return nullptr;
      }
    } else {
      tamso_util::StringPrintf(
          error,
          "Unknown startup option: '%s'.\n"
          "  For more info, run '%s help startup_options'.",
          arg.c_str(), product.c_str());
      return nullptr;
    }
  }

  // Only startup options were given: an empty command stands for none.
  if (i >= args.size()) {
    return std::make_unique<CommandLine>(launcher_path, startup_args, "",
                                         std::vector<std::string>());
  }
  return std::make_unique<CommandLine>(
      launcher_path, startup_args, args[i],
      std::vector<std::string>(args.begin() + i + 1, args.end()));
}

ExitCode OptionProcessor::ParseOptions(const std::vector<std::string>& args,
                                       const std::string& workspace,
                                       const std::string& cwd,
                                       std::string* error) {
  // Parsing twice is a bug in the caller.
  TAMSO_ASSERT_AT(!initialized_, "src/main/cpp/option_processor", 326,
                  "tamso_exit_code::ExitCode "
                  "tamso::OptionProcessor::ParseOptions(const "
                  "std::vector<std::basic_string<char> >&, const string&, "
                  "const string&, std::string*)");
  // Set before the first step that can fail, so a failed parse uses up this object too.
  initialized_ = true;
  // ParseStartupOptions walks these words as they were typed, not the joined ones of cmd_line, so
  // its count fits the indexes of `args`.
  args_ = args;

  std::unique_ptr<CommandLine> cmd_line = SplitCommandLine(args, error);
  if (cmd_line == nullptr) {
    return COMMAND_LINE_ERROR;
  }

  // The second spelling is looked up only when the first is absent, so --tamsorc wins wherever the
  // two stand.
  const char* user_rc = SearchUnaryOption(cmd_line->startup_args, "--tamsorc");
  if (user_rc == nullptr) {
    user_rc = SearchUnaryOption(cmd_line->startup_args, "--veltorc");
  }
  const bool use_master =
      !SearchNullaryOption(cmd_line->startup_args, "--nomaster_tamsorc") &&
      !SearchNullaryOption(cmd_line->startup_args, "--nomaster_veltorc");

  std::vector<std::string> candidates;
  if (use_master) {
    workspace_layout_->FindCandidateTamsorcPaths(
        workspace, cwd, cmd_line->launcher_path, cmd_line->startup_args,
        &candidates);
  }

  std::string user_rc_path;
  const ExitCode find_result =
      FindUserTamsorc(user_rc, workspace, &user_rc_path, error);
  if (find_result != SUCCESS) {
    return find_result;
  }

  // The user's file goes to the end and is therefore read after the candidates. An empty path
  // means no file and is skipped below.
  std::vector<std::string> paths = internal::DedupeTamsorcPaths(candidates);
  paths.push_back(user_rc_path);
  for (const std::string& path : paths) {
    if (path.empty()) {
      continue;
    }
    // The index handed over is the slot the file is about to take in rc_files_. Error messages and
    // the source numbers sent with the command both rely on the two being equal.
    rc_files_.push_back(
        std::make_unique<RcFile>(path, static_cast<int>(rc_files_.size())));
    // Parse is given rc_files_ itself. Should the vector grow, its unique_ptrs move but the RcFile
    // stays where it is, so this pointer remains good.
    RcFile* rc_file = rc_files_.back().get();
    const ExitCode parse_result = rc_file->Parse(
        workspace, workspace_layout_, &rc_files_, &rc_options_, error);
    if (parse_result != SUCCESS) {
      return parse_result;
    }
  }

  // Needs the words of all rc files, and sets the startup_args_ used just below.
  const ExitCode startup_result = ParseStartupOptions(error);
  if (startup_result != SUCCESS) {
    return startup_result;
  }

  // --version stands for the command "version" and leaves no room for one.
  const bool version =
      SearchNullaryOption(cmd_line->startup_args, "--version");
  // startup_args_ counts words, not options, and the 1 is for the launcher's path. In {"x",
  // "--opt", "v", "build"}, where --opt takes "v", it is 2 and the command is at index 3.
  const size_t command_index = static_cast<size_t>(startup_args_) + 1;
  if (version && command_index < args.size()) {
    tamso_util::StringPrintf(
        error,
        "Startup option '--version' stands for the command 'version' and "
        "cannot be followed by a command, here '%s'.\n"
        "  For more info, run '%s help startup_options'.",
        args[command_index].c_str(),
        parsed_startup_options_->GetLowercaseProductName().c_str());
    return COMMAND_LINE_ERROR;
  }
  if (version) {
    command_ = "version";
    AddRcfileArgsAndOptions(cwd);
  } else if (command_index < args.size()) {
    command_ = args[command_index];
    AddRcfileArgsAndOptions(cwd);
    // The user's own arguments come after those from the rc files and the environment.
    command_arguments_.insert(command_arguments_.end(),
                              args.begin() + command_index + 1, args.end());
  } else {
    command_ = "";
    command_arguments_.clear();
  }
  return SUCCESS;
}

ExitCode OptionProcessor::ParseOptions(int argc, const char* argv[],
                                       const std::string& workspace,
                                       const std::string& cwd,
                                       std::string* error) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    args.push_back(argv[i]);
  }
  return ParseOptions(args, workspace, cwd, error);
}

// Applies the rc files' startup words first and the command line's after them, then records how
// many words of the command line were used. ProcessArg is shown each word with its successor and
// reports through is_space_separated whether it took that successor as the value.
ExitCode OptionProcessor::ParseStartupOptions(std::string* error) {
  StartupOptions* options = parsed_startup_options_.get();
  bool is_space_separated = false;

  auto rc_name = [this](const RcOption& option) -> const std::string& {
    return rc_files_[option.rcfile_index()]->Filename();
  };

  // All rc files' startup words form one list, so a value may sit in the
  // file after its option.
  auto startup = rc_options_.find("startup");
  if (startup != rc_options_.end()) {
    const std::vector<RcOption>& words = startup->second;
    size_t i = 0;
    // Stops before the last word, which has no successor. With {"--a", "v", "--b"}, where --a
    // takes "v", `i` goes from 0 to 2 and --b is left for the step below; with {"--a", "v"}
    // nothing is left.
    while (i + 1 < words.size()) {
      const ExitCode result =
          options->ProcessArg(words[i].option(), words[i + 1].option(),
                              rc_name(words[i]), &is_space_separated, error);
      if (result != SUCCESS) {
        return result;
      }
      i += is_space_separated ? 2 : 1;
    }
    if (i < words.size() && IsArg(words[i].option())) {
      const ExitCode result = options->ProcessArg(
          words[i].option(), "", rc_name(words[i]), &is_space_separated, error);
      if (result != SUCCESS) {
        return result;
      }
    }
  }

  size_t j = 1;
  if (!args_.empty()) {
    // The first word that is not an option ends the walk: it is the command, and what follows
    // belongs to it. The empty source name is what sets these options apart from those of an rc
    // file.
    while (j + 1 < args_.size() && IsArg(args_[j])) {
      const ExitCode result = options->ProcessArg(args_[j], args_[j + 1], "",
                                                  &is_space_separated, error);
      if (result != SUCCESS) {
        return result;
      }
      j += is_space_separated ? 2 : 1;
    }
    if (j < args_.size() && IsArg(args_[j])) {
      const ExitCode result =
          options->ProcessArg(args_[j], "", "", &is_space_separated, error);
      if (result != SUCCESS) {
        return result;
      }
      // Counts this last option too; otherwise ParseOptions would take it for the command.
      j += 1;
    }
  }
  // `j` is the index of the first unused word, and the launcher's path at 0 is not counted.
  startup_args_ = static_cast<uint32_t>(j - 1);
  return SUCCESS;
}

void OptionProcessor::AddRcfileArgsAndOptions(const std::string& cwd) {
  // Source 0 is the launcher itself; rc file k is source k + 1.
  command_arguments_.push_back("--rc_source=client");
  command_arguments_.push_back(
      std::string("--default_override=0:common=--isatty=") +
      (IsStandardTerminal() ? "1" : "0"));
  command_arguments_.push_back(
      "--default_override=0:common=--terminal_columns=" +
      ToString(GetTerminalColumns()));
  // One source per file in the order of rc_files_, after the client's, so that a file's position
  // is its index plus 1, as the overrides below number it.
  for (const std::unique_ptr<RcFile>& rc_file : rc_files_) {
    command_arguments_.push_back("--rc_source=" +
                                 ConvertPath(rc_file->Filename()));
  }
  for (const auto& entry : rc_options_) {
    // These words were already applied by ParseStartupOptions and are not meant for a command.
    if (entry.first == "startup") {
      continue;
    }
    for (const RcOption& option : entry.second) {
      // An option --x under "build" in the file with index 1 becomes
      // "--default_override=2:build=--x".
      command_arguments_.push_back(
          "--default_override=" + ToString(option.rcfile_index() + 1) + ":" +
          entry.first + "=" + option.option());
    }
  }
  for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
    if (!IsValidEnvName(*env)) {
      continue;
    }
    // A copy, so that PreprocessEnvString can change the entry without touching the process's own
    // environment.
    std::string env_str(*env);
    PreprocessEnvString(&env_str);
    command_arguments_.push_back("--client_env=" + env_str);
  }
  command_arguments_.push_back("--client_cwd=" + ConvertPath(cwd));
  if (IsEmacsTerminal()) {
    command_arguments_.push_back("--emacs");
  }
}

const std::string& OptionProcessor::GetCommand() const { return command_; }

// Appends to `result` and keeps what it already holds.
void OptionProcessor::GetCommandArguments(
    std::vector<std::string>* result) const {
  result->insert(result->end(), command_arguments_.begin(),
                 command_arguments_.end());
}

// The options still belong to this object; the pointer must not be deleted or outlive it.
StartupOptions* OptionProcessor::GetParsedStartupOptions() const {
  return parsed_startup_options_.get();
}

// Accepts every entry, so the whole environment is passed on. The argument is the full NAME=value
// text, not the name alone.
bool IsValidEnvName(const char* /*entry*/) { return true; }

// Leaves the entry as it is.
void PreprocessEnvString(std::string* /*env_str*/) {}

}  // namespace tamso
