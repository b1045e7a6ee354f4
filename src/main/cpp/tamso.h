#ifndef VELTO_SRC_MAIN_CPP_TAMSO_H_
#define VELTO_SRC_MAIN_CPP_TAMSO_H_

#include <memory>
#include <string>

#include "src/main/cpp/util/logging.h"

namespace tamso {

class OptionProcessor;
class WorkspaceLayout;

// The whole startup sequence; every run ends the process inside it.
int Main(int argc, const char** argv, WorkspaceLayout* workspace_layout,
         OptionProcessor* option_processor,
         std::unique_ptr<tamso_util::LogHandler> log_handler);

// Drops variables that would disturb the JVM and fixes the locale.
void CheckEnvironment();

// Absolute path of the launcher as it was started: argv[0] when it is a path
// that names a file, else `self_path`, the executable that runs (a bare name
// was found through PATH, not in the working directory).
std::string CheckAndGetBinaryPath(const std::string& argv0,
                                  const std::string& self_path);

// Parses the command line and the rc files into globals->options; ends the
// process on an option error with the option processor's message. The rc
// file beside the launcher is the one beside `self_path`.
void ParseOptions(int argc, const char** argv, const std::string& self_path);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_TAMSO_H_
