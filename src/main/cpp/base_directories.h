#ifndef VELTO_SRC_MAIN_CPP_BASE_DIRECTORIES_H_
#define VELTO_SRC_MAIN_CPP_BASE_DIRECTORIES_H_

#include <string>

#include "ziparchive/zip.h"

namespace tamso {

class WorkspaceLayout;

// Sets globals->cwd and globals->workspace from the current directory.
void ComputeWorkspace(const WorkspaceLayout* workspace_layout);

// Settles the install and output bases (creating the output base), reads
// the install key and the entry list of the embedded archive, and forces
// batch mode outside a workspace.
void ComputeBaseDirectories(const WorkspaceLayout* workspace_layout,
                            const std::string& self_path);

// Reads the install key into globals->install_md5 and returns root/key.
std::string GetInstallBase(const std::string& root,
                           const std::string& self_path);

// Changes into the workspace, if there is one.
void GoToWorkspace(const WorkspaceLayout* workspace_layout);

// Records every entry name and reads the install key entry.
class GetInstallKeyFileProcessor : public ziparchive::ZipExtractorProcessor {
 public:
  explicit GetInstallKeyFileProcessor(std::string* install_base_key)
      : install_base_key_(install_base_key) {}

  bool Accept(const char* filename, const unsigned int attr) override;
  void Process(const char* filename, const unsigned int attr,
               const unsigned char* data, const size_t size) override;

 private:
  std::string* install_base_key_;
};

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_BASE_DIRECTORIES_H_
