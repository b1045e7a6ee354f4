// The entries of an install archive as given on the packager's command line.

#ifndef VELTO_TOOLS_PACKAGER_ENTRIES_H_
#define VELTO_TOOLS_PACKAGER_ENTRIES_H_

#include <string>
#include <vector>

namespace velto_packager {

struct PackageEntry {
  std::string name;    // name in the archive
  std::string source;  // file to read it from
};

// Expands the entry arguments "NAME=FILE" and "PREFIX/=DIR" (every file below
// DIR, in sorted order, under PREFIX/) into file entries, in the order given.
// Rejects names that could not be extracted safely, duplicates, and the
// reserved name `reserved`. False with `error` set on failure.
bool ExpandEntries(const std::vector<std::string>& entry_args,
                   const std::string& reserved,
                   std::vector<PackageEntry>* entries, std::string* error);

}  // namespace velto_packager

#endif  // VELTO_TOOLS_PACKAGER_ENTRIES_H_
