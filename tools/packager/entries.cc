/*
 * Turns the entry arguments into one flat list of archive names and source files. ExpandEntries
 * splits an argument, stats its source, and either appends a single file or hands the directory to
 * WalkTree, which recurses and appends to the same list. The finished names are checked only once
 * the list is complete, so files found in a tree pass the same tests as files named directly. On
 * failure the list may be left partly filled.
 */
#include "tools/packager/entries.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "ziparchive/entry_name.h"

namespace velto_packager {

namespace {

// The launcher cuts longer names when it reads them.
const size_t kMaxNameLength = 4095;

// Names are joined to the install directory on extraction; the packager
// writes them in the one canonical spelling.
bool ValidName(const std::string& name, std::string* error) {
  if (name.empty() || name.size() > kMaxNameLength) {
    *error = "invalid entry name '" + name + "': empty or longer than " +
             std::to_string(kMaxNameLength) + " bytes";
    return false;
  }
  if (!ziparchive::IsCanonicalArchiveEntryName(name)) {
    *error = "invalid entry name '" + name +
             "': it must be a relative path without empty, '.' or '..' "
             "components";
    return false;
  }
  return true;
}

// Reads errno as it stands, so nothing that may change errno can come between the failed call and
// this one.
std::string SystemError(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + strerror(errno);
}

// Identity of a directory on the current walk, to refuse symlink cycles.
using DirId = std::pair<dev_t, ino_t>;

// `prefix` ends in '/' and grows along with `dir`: for "lib/=out", the file out/a/b.so is reached
// with the prefix "lib/a/" and becomes "lib/a/b.so". `ancestors` holds the directories from the
// root of the walk down to `dir`.
bool WalkTree(const std::string& dir, const std::string& prefix,
              std::set<DirId>* ancestors, std::vector<PackageEntry>* entries,
              std::string* error) {
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) {
    *error = SystemError("cannot read directory", dir);
    return false;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (struct dirent* ent = readdir(handle)) {
    if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0) {
      names.push_back(ent->d_name);
    }
    errno = 0;
  }
  // Saved because closedir may overwrite errno.
  int read_errno = errno;
  closedir(handle);
  if (read_errno != 0) {
    errno = read_errno;
    *error = SystemError("cannot read directory", dir);
    return false;
  }
  // readdir gives no fixed order, and the install key depends on the order of entries. Sorting is
  // per directory: the files below "a" come before "a.txt", although "a.txt" sorts before "a/x" as
  // a string.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    struct stat st;
    // Links are followed: the archive holds what they point to.
    if (stat(path.c_str(), &st) != 0) {
      *error = SystemError("cannot stat", path);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      DirId id(st.st_dev, st.st_ino);
      if (!ancestors->insert(id).second) {
        *error = "directory cycle at '" + path + "'";
        return false;
      }
      bool ok = WalkTree(path, prefix + name + "/", ancestors, entries, error);
      // Only directories on the current path count as a cycle, so two sibling links to the same
      // directory are both expanded.
      ancestors->erase(id);
      if (!ok) return false;
    } else if (S_ISREG(st.st_mode)) {
      entries->push_back(PackageEntry{prefix + name, path});
    } else {
      *error = "'" + path + "' is neither a regular file nor a directory";
      return false;
    }
  }
  return true;
}

}  // namespace

bool ExpandEntries(const std::vector<std::string>& entry_args,
                   const std::string& reserved,
                   std::vector<PackageEntry>* entries, std::string* error) {
  entries->clear();
  for (const std::string& entry_arg : entry_args) {
    // The first '=' splits: "a=b=c" names the entry "a" and reads the file "b=c".
    size_t eq = entry_arg.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == entry_arg.size()) {
      *error = "invalid entry '" + entry_arg +
               "': expected NAME=FILE or PREFIX/=DIR";
      return false;
    }
    std::string name = entry_arg.substr(0, eq);
    std::string source = entry_arg.substr(eq + 1);
    struct stat st;
    if (stat(source.c_str(), &st) != 0) {
      *error = SystemError("cannot stat", source);
      return false;
    }
    if (name.back() == '/') {
      if (!S_ISDIR(st.st_mode)) {
        *error =
            "entry '" + entry_arg + "': '" + source + "' is not a directory";
        return false;
      }
      // "lib//" is reduced to "lib"; a name of slashes alone becomes empty, which ValidName
      // refuses.
      std::string prefix = name;
      while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
      if (!ValidName(prefix, error)) return false;
      // The root is entered here, so a link back to it is caught at once.
      std::set<DirId> ancestors{DirId(st.st_dev, st.st_ino)};
      if (!WalkTree(source, prefix + "/", &ancestors, entries, error)) {
        return false;
      }
    } else {
      if (!S_ISREG(st.st_mode)) {
        *error =
            "entry '" + entry_arg + "': '" + source + "' is not a regular file";
        return false;
      }
      entries->push_back(PackageEntry{name, source});
    }
  }

  std::set<std::string> seen;
  for (const PackageEntry& entry : *entries) {
    if (!ValidName(entry.name, error)) return false;
    if (entry.name == reserved) {
      *error = "the entry name '" + reserved + "' is reserved";
      return false;
    }
    if (!seen.insert(entry.name).second) {
      *error = "duplicate entry name '" + entry.name + "'";
      return false;
    }
  }
  // A file cannot also be the directory of another file.
  for (const PackageEntry& entry : *entries) {
    // Tries each leading directory: "a/b/c" looks up "a", then "a/b". `seen` is already complete,
    // so the order of the entries does not matter.
    for (size_t slash = entry.name.find('/'); slash != std::string::npos;
         slash = entry.name.find('/', slash + 1)) {
      if (seen.count(entry.name.substr(0, slash)) != 0) {
        *error = "entry '" + entry.name + "' lies below the file entry '" +
                 entry.name.substr(0, slash) + "'";
        return false;
      }
    }
  }
  return true;
}

}  // namespace velto_packager
