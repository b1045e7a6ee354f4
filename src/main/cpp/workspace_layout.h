#ifndef VELTO_SRC_MAIN_CPP_WORKSPACE_LAYOUT_H_
#define VELTO_SRC_MAIN_CPP_WORKSPACE_LAYOUT_H_

#include <string>
#include <vector>

namespace tamso {

// The file whose presence marks a directory as a workspace root.
inline constexpr char kWorkspaceMarker[] = "WORKSPACE";

// Says what a workspace is, where per-user output goes by default and where
// rc files are looked for. Virtual so that a product variant can change the
// rules; the launcher itself uses this class as it is.
class WorkspaceLayout {
 public:
  // An rc import path that begins with this names a file relative to the
  // workspace root.
  static constexpr char WorkspacePrefix[] = "%workspace%/";

  WorkspaceLayout() = default;
  virtual ~WorkspaceLayout();

  // The platform's default root for per-user output.
  virtual std::string GetOutputRoot() const;

  // The nearest workspace root at or above `cwd` (which must not be empty),
  // or the empty string when there is none.
  virtual std::string GetWorkspace(const std::string& cwd) const;

  // Whether `workspace` holds the workspace marker.
  virtual bool InWorkspace(const std::string& workspace) const;

  // Appends exactly three entries, each a readable path or empty: the
  // workspace rc file, the rc file beside the launcher, the system-wide one.
  virtual void FindCandidateTamsorcPaths(
      const std::string& workspace, const std::string& cwd,
      const std::string& launcher_path,
      const std::vector<std::string>& startup_args,
      std::vector<std::string>* result) const;

  // Appends the workspace-relative locations of the workspace rc file.
  virtual void WorkspaceRcFileSearchPath(
      std::vector<std::string>* result) const;

  // Rewrites a path that begins with WorkspacePrefix into one under
  // `workspace`; false when the path cannot be placed.
  virtual bool WorkspaceRelativizeRcFilePath(const std::string& workspace,
                                             std::string* path_fragment) const;
};

// "/etc/velto.veltorc" when it is readable, else the empty string.
std::string FindSystemWideTamsorc();

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_WORKSPACE_LAYOUT_H_
