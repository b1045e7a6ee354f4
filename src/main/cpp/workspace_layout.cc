/*
 * Decides where a workspace begins and which rc files belong to it. GetWorkspace climbs from a
 * directory until InWorkspace accepts one, and FindCandidateTamsorcPaths then looks in that
 * workspace, beside the launcher and in the system-wide place. The helpers and loops call the
 * virtual methods, so an override of the marker test or the search path takes effect in them too.
 */
#include "src/main/cpp/workspace_layout.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/logging.h"

namespace tamso {

namespace {

// The first readable workspace rc file, or "".
std::string FindDepotTamsorc(const WorkspaceLayout* workspace_layout,
                             const std::string& workspace) {
  std::vector<std::string> candidates;
  workspace_layout->WorkspaceRcFileSearchPath(&candidates);
  // Earlier entries win, so the order in which WorkspaceRcFileSearchPath appends them is their
  // priority.
  for (const std::string& candidate : candidates) {
    const std::string path = tamso_util::JoinPath(workspace, candidate);
    if (tamso_util::CanReadFile(path)) {
      return path;
    }
  }
  return "";
}

// The rc file named after the launcher and kept beside it, e.g.
// /usr/local/bin/velto.veltorc, or "" when it cannot be read. Using the
// launcher's own base name lets a renamed copy find its own rc file.
std::string FindAlongsideBinaryTamsorc(const std::string& cwd,
                                       const std::string& launcher_path) {
  // A relative launcher path is taken from cwd: bin/velto started in /home leads to
  // /home/bin/velto.veltorc.
  const std::string path = tamso_util::IsAbsolute(launcher_path)
                               ? launcher_path
                               : tamso_util::JoinPath(cwd, launcher_path);
  const std::string rc_path =
      path + "." + tamso_util::Basename(launcher_path) + "rc";
  return tamso_util::CanReadFile(rc_path) ? rc_path : "";
}

}  // namespace

std::string FindSystemWideTamsorc() {
  const std::string path = "/etc/velto.veltorc";
  return tamso_util::CanReadFile(path) ? path : "";
}

WorkspaceLayout::~WorkspaceLayout() {}

std::string WorkspaceLayout::GetOutputRoot() const {
  // The qualifier is needed: unqualified, the name would find this method and recurse.
  return tamso::GetOutputRoot();
}

bool WorkspaceLayout::InWorkspace(const std::string& workspace) const {
  return tamso_util::PathExists(
      tamso_util::JoinPath(workspace, kWorkspaceMarker));
}

std::string WorkspaceLayout::GetWorkspace(const std::string& cwd) const {
  // An empty directory is a caller's bug, not something to search from.
  TAMSO_ASSERT_AT(!cwd.empty(), "src/main/cpp/workspace_layout", 40,
                  "virtual std::string tamso::WorkspaceLayout::GetWorkspace("
                  "const string&) const");
  std::string candidate = cwd;
  while (true) {
    // cwd itself is tested before any climbing. From /a/b the loop tries /a/b and /a, then stops
    // on reaching the root without testing it.
    if (InWorkspace(candidate)) {
      return candidate;
    }
    candidate = tamso_util::Dirname(candidate);
    if (candidate.empty() || tamso_util::IsRootDirectory(candidate)) {
      return "";
    }
  }
}

void WorkspaceLayout::FindCandidateTamsorcPaths(
    const std::string& workspace, const std::string& cwd,
    const std::string& launcher_path,
    const std::vector<std::string>& /*startup_args*/,
    std::vector<std::string>* result) const {
  // Files that cannot be read still add an empty string, so a caller can tell the three sources
  // apart by position.
  result->push_back(FindDepotTamsorc(this, workspace));
  result->push_back(FindAlongsideBinaryTamsorc(cwd, launcher_path));
  result->push_back(FindSystemWideTamsorc());
}

void WorkspaceLayout::WorkspaceRcFileSearchPath(
    std::vector<std::string>* result) const {
  result->push_back("tools/velto.rc");
}

bool WorkspaceLayout::WorkspaceRelativizeRcFilePath(
    const std::string& workspace, std::string* path_fragment) const {
  // sizeof counts the terminating NUL, so the prefix is 12 characters long and
  // "%workspace%/tools/x.rc" leaves "tools/x.rc" to join to the workspace.
  const size_t prefix_length = sizeof(WorkspacePrefix) - 1;
  if (path_fragment->compare(0, prefix_length, WorkspacePrefix) != 0) {
    // The path is left unchanged in this case.
    return false;
  }
  *path_fragment =
      tamso_util::JoinPath(workspace, path_fragment->substr(prefix_length));
  return true;
}

}  // namespace tamso
