#ifndef VELTO_SRC_MAIN_CPP_OPTION_PROCESSOR_H_
#define VELTO_SRC_MAIN_CPP_OPTION_PROCESSOR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/util/exit_code.h"

namespace tamso {

class WorkspaceLayout;

// The command line split into its parts. Startup options are normalised:
// switches as written, unary options as one word --U=value.
struct CommandLine {
  CommandLine(const std::string& launcher_path,
              const std::vector<std::string>& startup_args,
              const std::string& command,
              const std::vector<std::string>& command_args)
      : launcher_path(launcher_path),
        startup_args(startup_args),
        command(command),
        command_args(command_args) {}

  const std::string launcher_path;
  const std::vector<std::string> startup_args;
  const std::string command;
  const std::vector<std::string> command_args;
};

// Splits the command line, reads the rc files, applies the startup options
// and prepares the command and the argument list sent to the server.
class OptionProcessor {
 public:
  // One option word read from an rc file.
  class RcOption {
   public:
    RcOption(int rcfile_index, const std::string& option)
        : rcfile_index_(rcfile_index), option_(option) {}
    int rcfile_index() const { return rcfile_index_; }
    const std::string& option() const { return option_; }

   private:
    int rcfile_index_;
    std::string option_;
  };

  // One rc file; see rc_file.h.
  class RcFile;

  OptionProcessor(const WorkspaceLayout* workspace_layout,
                  std::unique_ptr<StartupOptions> default_startup_options);
  virtual ~OptionProcessor();

  OptionProcessor(const OptionProcessor&) = delete;
  OptionProcessor& operator=(const OptionProcessor&) = delete;

  // Parses everything once; a second call is a programming error. On a
  // non-zero result *error holds the whole message.
  tamso_exit_code::ExitCode ParseOptions(const std::vector<std::string>& args,
                                         const std::string& workspace,
                                         const std::string& cwd,
                                         std::string* error);
  tamso_exit_code::ExitCode ParseOptions(int argc, const char* argv[],
                                         const std::string& workspace,
                                         const std::string& cwd,
                                         std::string* error);

  // The command, empty when there is none.
  const std::string& GetCommand() const;

  // Appends the argument list that follows the command (the preamble, then
  // the user's arguments) to *result.
  void GetCommandArguments(std::vector<std::string>* result) const;

  // The parsed startup options; ownership stays here.
  StartupOptions* GetParsedStartupOptions() const;

  // Applies the startup options of the rc files, then the command line's.
  tamso_exit_code::ExitCode ParseStartupOptions(std::string* error);

  // Appends the preamble that tells the server about the terminal, the rc
  // files and their options, the environment and the working directory.
  void AddRcfileArgsAndOptions(const std::string& cwd);

  // Splits `args` (the launcher's path first); an empty pointer with *error
  // set when the startup options are malformed.
  std::unique_ptr<CommandLine> SplitCommandLine(
      const std::vector<std::string>& args, std::string* error) const;

  // Finds the user rc file: the explicit one (null when not given), else
  // the workspace's, else the home directory's. *user_rc_file may end up
  // empty; fails only for an explicit file that cannot be read.
  virtual tamso_exit_code::ExitCode FindUserTamsorc(
      const char* cmd_line_rc_file, const std::string& workspace,
      std::string* user_rc_file, std::string* error);

 private:
  std::vector<std::unique_ptr<RcFile>> rc_files_;
  std::map<std::string, std::vector<RcOption>> rc_options_;
  std::vector<std::string> args_;
  uint32_t startup_args_;
  std::string command_;
  std::vector<std::string> command_arguments_;
  bool initialized_;
  const WorkspaceLayout* workspace_layout_;
  std::unique_ptr<StartupOptions> parsed_startup_options_;
};

// Per-platform hooks between reading an environment entry and forwarding it.
bool IsValidEnvName(const char* entry);
void PreprocessEnvString(std::string* env_str);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_OPTION_PROCESSOR_H_
