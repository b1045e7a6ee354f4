// The rule for archive entry names that the launcher and the packager share.

#include "ziparchive/entry_name.h"

#include <gtest/gtest.h>

namespace ziparchive {
namespace {

TEST(EntryNameTest, SafeAndCanonicalNames) {
  struct Case {
    const char* name;
    bool safe;       // the launcher unpacks it
    bool canonical;  // the packager writes it
  };
  const Case cases[] = {
      {"server.jar", true, true},
      {"embedded_tools/jdk/lib/modules", true, true},
      {kInstallKeyEntry, true, true},
      // Dots that are part of a name, not a component of their own.
      {"...", true, true},
      {"..a", true, true},
      {"a..", true, true},
      {"a/.b/c", true, true},
      // Harmless in another tool's archive, never written by ours.
      {"lib/", true, false},
      {"a//b", true, false},
      {"./a", true, false},
      {"a/./b", true, false},
      {"a/.", true, false},
      // Would reach outside the install directory.
      {"", false, false},
      {"/", false, false},
      {"/etc/evil", false, false},
      {"..", false, false},
      {"../x", false, false},
      {"a/../../x", false, false},
      {"a/..", false, false},
      {"a/../", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.safe, IsSafeArchiveEntryName(c.name));
    EXPECT_EQ(c.canonical, IsCanonicalArchiveEntryName(c.name));
  }
}

}  // namespace
}  // namespace ziparchive
