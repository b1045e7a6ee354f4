#ifndef VELTO_SRC_MAIN_CPP_RC_FILE_H_
#define VELTO_SRC_MAIN_CPP_RC_FILE_H_

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/main/cpp/option_processor.h"
#include "src/main/cpp/util/exit_code.h"

namespace tamso {

class WorkspaceLayout;

// One rc file and its position in the option processor's list.
class OptionProcessor::RcFile {
 public:
  RcFile(const std::string& filename, int index)
      : filename_(filename), index_(index) {}

  const std::string& Filename() const { return filename_; }
  // Part of the interface; the launcher finds a file by its position in the
  // list, which equals its index.
  int Index() const { return index_; }

  // Parses this file and, where they occur, its imports: every imported file
  // is appended to *rc_files, which owns it; every option is appended to its
  // command's list.
  tamso_exit_code::ExitCode Parse(
      const std::string& workspace, const WorkspaceLayout* workspace_layout,
      std::vector<std::unique_ptr<RcFile>>* rc_files,
      std::map<std::string, std::vector<RcOption>>* rc_options,
      std::string* error);

 private:
  static tamso_exit_code::ExitCode Parse(
      const std::string& workspace, const std::string& filename, int index,
      const WorkspaceLayout* workspace_layout,
      std::vector<std::unique_ptr<RcFile>>* rc_files,
      std::map<std::string, std::vector<RcOption>>* rc_options,
      std::list<std::string>* import_stack, std::string* error);

  std::string filename_;
  int index_;
};

namespace internal {

// Drops empty and missing paths and all but the first of paths that name the
// same file. The surviving paths are kept as written.
std::vector<std::string> DedupeTamsorcPaths(
    const std::vector<std::string>& paths);

}  // namespace internal

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_RC_FILE_H_
