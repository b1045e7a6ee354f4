/*
 * Splits and joins path strings, and collects the files of a directory tree. Dirname and Basename
 * are the two halves of SplitPath. The tree walk alternates between a listing function, which
 * reports the entries of a directory, and a consumer, which stores files and calls the listing
 * function again for directories.
 */
#include "src/main/cpp/util/file.h"

#include <string>
#include <utility>
#include <vector>

namespace tamso_util {

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::string::size_type pos = path.rfind('/');
  if (pos == std::string::npos) {
    return std::make_pair(std::string(), path);
  }
  // Without this case "/a" would lose its root and give ("", "a") instead of ("/", "a").
  if (pos == 0) {
    return std::make_pair(std::string("/"), path.substr(1));
  }
  // A trailing slash is not stripped: "a/b/" gives ("a/b", "").
  return std::make_pair(path.substr(0, pos), path.substr(pos + 1));
}

std::string Dirname(const std::string& path) { return SplitPath(path).first; }

std::string Basename(const std::string& path) { return SplitPath(path).second; }

std::string JoinPath(const std::string& path1, const std::string& path2) {
  if (path1.empty()) {
    return path2;
  }
  const bool second_has_slash = !path2.empty() && path2[0] == '/';
  // At most one slash is dropped: "a/" and "/b" give "a/b".
  if (path1.back() == '/') {
    return second_has_slash ? path1 + path2.substr(1) : path1 + path2;
  }
  return second_has_slash ? path1 + path2 : path1 + "/" + path2;
}

bool IsAbsolute(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

bool IsRootDirectory(const std::string& path) { return path == "/"; }

namespace {

// Collects the files of a tree, descending into each directory as soon as
// the listing reports it.
class DirectoryTreeWalker : public DirectoryEntryConsumer {
 public:
  typedef void (*ListDirectory)(const std::string& path,
                                DirectoryEntryConsumer* consume);

  DirectoryTreeWalker(std::vector<std::string>* files, ListDirectory list)
      : found_files_(files), list_directory_(list) {}

  void Consume(const std::string& path, bool is_directory) override {
    if (is_directory) {
      // Recursion through the listing function, one level of calls for each level of directories.
      Walk(path);
    } else {
      found_files_->push_back(path);
    }
  }

  void Walk(const std::string& path) { list_directory_(path, this); }

 private:
  std::vector<std::string>* found_files_;
  ListDirectory list_directory_;
};

}  // namespace

void GetAllFilesUnder(const std::string& path,
                      std::vector<std::string>* result) {
  _GetAllFilesUnder(path, result, &ForEachDirectoryEntry);
}

void _GetAllFilesUnder(const std::string& path,
                       std::vector<std::string>* result,
                       void (*walk_entries)(const std::string& path,
                                            DirectoryEntryConsumer* consume)) {
  // The walker lives only for this call and appends to `result`, keeping what the vector already
  // holds.
  DirectoryTreeWalker(result, walk_entries).Walk(path);
}

}  // namespace tamso_util
