// The names an install archive may hold. The packager writes the archive and
// the launcher unpacks it by joining each name to the install directory, so
// both hold to one rule; header-only, so that the packager needs nothing else
// of the reader.

#ifndef VELTO_ZIPARCHIVE_ENTRY_NAME_H_
#define VELTO_ZIPARCHIVE_ENTRY_NAME_H_

#include <string_view>

namespace ziparchive {

// The entry that holds the install key: added last by the packager, read by
// the launcher, and reserved for that.
inline constexpr char kInstallKeyEntry[] = "install_base_key";

namespace internal {

// Relative and without a ".." component; with `canonical`, also without an
// empty or "." component (so no "a//b", "./a" or directory entry "a/").
inline bool CheckArchiveEntryName(std::string_view name, bool canonical) {
  if (name.empty() || name[0] == '/') return false;
  for (std::string_view::size_type start = 0;;) {
    const std::string_view::size_type slash = name.find('/', start);
    const std::string_view part = name.substr(
        start, slash == std::string_view::npos ? slash : slash - start);
    if (part == ".." || (canonical && (part.empty() || part == "."))) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace internal

// True iff unpacking `name` below a directory stays below it: relative, and
// without a ".." component. Archives made by other tools may hold directory
// entries ("lib/") and other harmless oddities; they pass.
inline bool IsSafeArchiveEntryName(std::string_view name) {
  return internal::CheckArchiveEntryName(name, false);
}

// True iff `name` is safe and in the one spelling the packager writes: no
// empty or "." component either.
inline bool IsCanonicalArchiveEntryName(std::string_view name) {
  return internal::CheckArchiveEntryName(name, true);
}

}  // namespace ziparchive

#endif  // VELTO_ZIPARCHIVE_ENTRY_NAME_H_
