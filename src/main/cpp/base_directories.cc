/*
 * Works out where the launcher runs and where its files live, and leaves the results in globals
 * and its startup options for later steps. The workspace is found first, since the batch setting,
 * the default output base and the final directory change depend on it. The archive is then walked
 * once: the processor's Accept collects the entry names and picks out the key entry, and Process
 * stores that entry's content as the key that names the default install base. Failures end in die
 * or pdie with an exit code instead of being returned to the caller.
 */
#include "src/main/cpp/base_directories.h"

#include <memory>
#include <string>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/server_files.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/cpp/workspace_layout.h"
#include "ziparchive/entry_name.h"
#include "ziparchive/zip.h"

namespace tamso {

using tamso_exit_code::ENVIRONMENT_ERROR;
using tamso_exit_code::INTERNAL_ERROR;

// Must run before ComputeBaseDirectories and GoToWorkspace, which read globals->workspace. The
// workspace lookup starts from the canonical directory, and an empty canonical path means that
// resolving it failed.
void ComputeWorkspace(const WorkspaceLayout* workspace_layout) {
  std::string cwd = tamso_util::GetCwd();
  globals->cwd = tamso_util::MakeCanonical(cwd.c_str());
  if (globals->cwd.empty()) {
    tamso_util::pdie(ENVIRONMENT_ERROR,
                     "tamso_util::MakeCanonical('%s') failed", cwd.c_str());
  }
  globals->workspace = workspace_layout->GetWorkspace(globals->cwd);
}

// Besides choosing, this records: each accepted or declined name goes into extracted_binaries, the
// key entry included. It returns true for the key entry alone, so the other entries contribute
// just their names.
bool GetInstallKeyFileProcessor::Accept(const char* filename,
                                        const unsigned int /*attr*/) {
  // Every later path is built from these names, so a name that could reach
  // outside the install base is refused before anything is created.
  if (!ziparchive::IsSafeArchiveEntryName(filename)) {
    tamso_util::die(ENVIRONMENT_ERROR,
                    "\nFailed to read the %s installation: archive entry "
                    "\"%s\" is an absolute path or contains \"..\"",
                    globals->options->product_name.c_str(), filename);
  }
  globals->extracted_binaries.push_back(filename);
  return std::string(filename) == ziparchive::kInstallKeyEntry;
}

// Whitespace is stripped before the length check, so a key of 32 characters with a trailing
// newline, 33 bytes in all, is accepted. A key of any other length ends the run before
// install_base_key_ is written.
void GetInstallKeyFileProcessor::Process(const char* /*filename*/,
                                         const unsigned int /*attr*/,
                                         const unsigned char* data,
                                         const size_t size) {
  std::string str(reinterpret_cast<const char*>(data), size);
  tamso_util::StripWhitespace(&str);
  if (str.size() != 32) {
    tamso_util::die(ENVIRONMENT_ERROR,
                    "\nFailed to extract install_base_key: file size mismatch "
                    "(should be 32, is %zd)",
                    str.size());
  }
  *install_base_key_ = str;
}

// Creates no directory; it only computes the path. Its side effects matter as much as its result:
// it sets globals->install_md5 and appends to globals->extracted_binaries, so a second call
// without clearing the list would enter the names twice.
std::string GetInstallBase(const std::string& root,
                           const std::string& self_path) {
  GetInstallKeyFileProcessor processor(&globals->install_md5);
  std::unique_ptr<ziparchive::ZipExtractor> extractor(
      ziparchive::ZipExtractor::Create(self_path.c_str(), &processor));
  // The code below uses the extractor without another check and so relies on die not returning.
  if (extractor == nullptr) {
    tamso_util::die(ENVIRONMENT_ERROR, "\nFailed to open %s as a zip file: %s",
                    globals->options->product_name.c_str(),
                    tamso_util::GetLastErrorString().c_str());
  }
  if (extractor->ProcessAll() < 0) {
    tamso_util::die(ENVIRONMENT_ERROR,
                    "\nFailed to extract install_base_key: %s",
                    extractor->GetError());
  }
  // Process stores only 32-character keys, so an empty string here means that the walk came across
  // no key entry.
  if (globals->install_md5.empty()) {
    tamso_util::die(ENVIRONMENT_ERROR,
                    "\nFailed to find install_base_key's in zip file");
  }
  return tamso_util::JoinPath(root, globals->install_md5);
}

// Settles the install base before the output base. The output base is created if needed, checked,
// and only then made canonical, so that the stored path names a directory that exists.
void ComputeBaseDirectories(const WorkspaceLayout* workspace_layout,
                            const std::string& self_path) {
  StartupOptions* options = globals->options;
  if (!workspace_layout->InWorkspace(globals->workspace)) {
    options->batch = true;
  }

  if (options->install_base.empty()) {
    options->install_base = GetInstallBase(
        tamso_util::JoinPath(options->output_user_root, "install"), self_path);
  } else {
    // Only for the key and the entry list; the user's directory stays.
    GetInstallBase("", self_path);
    // "dir/" is "dir": its copy is "dir.tmp.*" beside it, not inside it, and
    // every run and server names the install base alike.
    std::string& base = options->install_base;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
  }

  // The default is derived from the user root and the workspace, so the same workspace leads back
  // to the same output base. A value given by the user is kept.
  if (options->output_base.empty()) {
    options->output_base =
        GetHashedBaseDir(options->output_user_root, globals->workspace);
  }

  // Points into the option's own string, so it must not be used after options->output_base is
  // reassigned below.
  const char* output_base = options->output_base.c_str();
  if (!tamso_util::PathExists(options->output_base)) {
    if (!tamso_util::MakeDirectories(options->output_base, 0777)) {
      tamso_util::pdie(ENVIRONMENT_ERROR,
                       "Output base directory '%s' could not be created",
                       output_base);
    }
  } else if (!tamso_util::IsDirectory(options->output_base)) {
    tamso_util::die(ENVIRONMENT_ERROR,
                    "Error: Output base directory '%s' could not be created. "
                    "It exists but is not a directory.",
                    output_base);
  }
  // Also covers a directory that already existed, whose permissions this run did not choose.
  if (!tamso_util::CanAccessDirectory(options->output_base)) {
    tamso_util::die(ENVIRONMENT_ERROR,
                    "Error: Output base directory '%s' must be readable and "
                    "writable.",
                    output_base);
  }
  ExcludePathFromBackup(options->output_base);

  std::string canonical = tamso_util::MakeCanonical(output_base);
  if (canonical.empty()) {
    tamso_util::pdie(ENVIRONMENT_ERROR,
                     "tamso_util::MakeCanonical('%s') failed", output_base);
  }
  options->output_base = canonical;
  // Built after the reassignment so that the log path starts from the canonical output base.
  globals->jvm_log_file =
      tamso_util::JoinPath(ServerDir(options->output_base), kJvmOutFile);
}

// Outside a workspace the first test fails, no change is attempted and the process stays where it
// was started.
void GoToWorkspace(const WorkspaceLayout* workspace_layout) {
  if (workspace_layout->InWorkspace(globals->workspace) &&
      !tamso_util::ChangeDirectory(globals->workspace)) {
    tamso_util::pdie(INTERNAL_ERROR, "changing directory into %s failed",
                     globals->workspace.c_str());
  }
}

}  // namespace tamso
