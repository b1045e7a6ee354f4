/*
 * Checks the rules by which a JVM class archive is accepted, named and passed on as a flag.
 * ArchiveBytes builds the few header fields that matter, and Write puts them on disk with a chosen
 * mode for CheckClassArchive and RuntimeArchiveFormat to judge. ClassArchiveFlagTest adds an
 * install base with a jar and a runtime archive; its tests change one of these files and call
 * Archive or Flag again to see whether the answer follows.
 */
#include "src/main/cpp/class_archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "src/main/cpp/util/file.h"
#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/temp_dir.h"

namespace tamso {
namespace {

using ::testing::MatchesRegex;

// The two magics are not interchangeable: CheckClassArchive refuses this one, and
// RuntimeArchiveFormat returns 0 for the other.
constexpr uint32_t kRuntimeMagic = 0xf00baba2;
constexpr uint32_t kTopMagic = 0xf00baba8;

// What an archive's header says, in the layout of JDK 17: magic, format,
// seven regions (their file offset and length), the header's own size.
struct Header {
  // The defaults describe a sound archive: the region starts where the header ends, at 0x210, and
  // its 0x100 bytes end exactly at the file size, 0x310. Tests fill the fields by position, so
  // their order must stay; those left out keep these defaults.
  uint32_t magic = kTopMagic;
  int32_t format = 11;
  uint64_t header_size = 0x210;
  uint64_t offset = 0x210;  // of the one region in use
  uint64_t used = 0x100;
  size_t file_size = 0x310;
};

std::string ArchiveBytes(const Header& h) {
  std::string bytes(h.file_size, '\0');
  auto put = [&bytes](size_t at, const void* value, size_t size) {
    // A field that does not fit is left out whole. In a file of 100 bytes the region fields, which
    // end at byte 64, are written, but the header size at 0x208 is not.
    if (at + size <= bytes.size()) memcpy(&bytes[at], value, size);
  };
  put(0, &h.magic, 4);
  put(8, &h.format, 4);
  put(0x10 + 0x18, &h.offset, 8);  // region 0
  put(0x10 + 0x28, &h.used, 8);
  put(0x208, &h.header_size, 8);
  return bytes;
}

class ClassArchiveTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const Header& h,
                    mode_t mode = 0444) {
    unlink(tmp_.Path(name).c_str());  // read-only, as the JVM writes them
    tmp_.WriteFile(name, ArchiveBytes(h), mode);
    // A umask of 022 would turn 0464 into 0444, and the group-writable case would test a sound
    // file.
    chmod(tmp_.Path(name).c_str(), mode);  // whatever the umask
    return tmp_.Path(name);
  }

  tamso_test::TempDir tmp_;
};

TEST_F(ClassArchiveTest, OnlyASoundArchiveOfTheUsersOwnPasses) {
  EXPECT_EQ(CLASS_ARCHIVE_SOUND, CheckClassArchive(Write("sound", {}), 11));
  EXPECT_EQ(CLASS_ARCHIVE_ABSENT, CheckClassArchive(tmp_.Path("none"), 11));

  // Each case departs from the sound header or mode in one respect. The region ends at 0x310, so a
  // file of 0x300 bytes lacks its last 16. With a length of ~0ull, offset plus length wraps to
  // 0x20f, which is below the file size, so a bounds check that merely adds the two would let it
  // through.
  struct Case {
    const char* what;
    Header header;
    mode_t mode;
  } cases[] = {
      {"empty", {kTopMagic, 11, 0x210, 0x210, 0x100, 0}, 0444},
      {"cut short in the header", {kTopMagic, 11, 0x210, 0x210, 0x100, 100},
       0444},
      {"cut short in a region", {kTopMagic, 11, 0x210, 0x210, 0x100, 0x300},
       0444},
      {"a runtime's own archive", {kRuntimeMagic, 11, 0x210, 0x210, 0x100},
       0444},
      {"of another runtime's format", {kTopMagic, 12, 0x210, 0x210, 0x100},
       0444},
      {"no region in use", {kTopMagic, 11, 0x210, 0x210, 0}, 0444},
      {"a header longer than the file", {kTopMagic, 11, 0x400, 0x210, 0x100},
       0444},
      {"a region inside the header", {kTopMagic, 11, 0x210, 0x100, 0x100},
       0444},
      {"a region that wraps around", {kTopMagic, 11, 0x210, 0x210, ~0ull},
       0444},
      {"writable by the group", {}, 0464},
      {"writable by all", {}, 0446},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CLASS_ARCHIVE_UNSOUND,
              CheckClassArchive(Write(c.what, c.header, c.mode), 11))
        << c.what;
  }
  EXPECT_EQ(CLASS_ARCHIVE_UNSOUND, CheckClassArchive(Write("sound", {}), 12));

  // The target is the sound file just written, so the link itself is the reason for refusal.
  ASSERT_EQ(0, symlink(tmp_.Path("sound").c_str(), tmp_.Path("link").c_str()));
  EXPECT_EQ(CLASS_ARCHIVE_UNSOUND, CheckClassArchive(tmp_.Path("link"), 11));
  tmp_.MakeDirs("dir");
  EXPECT_EQ(CLASS_ARCHIVE_UNSOUND, CheckClassArchive(tmp_.Path("dir"), 11));
  // Judged without waiting for a writer.
  ASSERT_EQ(0, mkfifo(tmp_.Path("fifo").c_str(), 0600));
  EXPECT_EQ(CLASS_ARCHIVE_UNSOUND, CheckClassArchive(tmp_.Path("fifo"), 11));
}

TEST_F(ClassArchiveTest, AnotherUsersArchiveIsNotTrusted) {
  const std::string own = Write("own", {});
  const std::string other = Write("other", {});
  if (geteuid() != 0) {
    // Only root can give a file away; the user's own still passes.
    EXPECT_EQ(CLASS_ARCHIVE_SOUND, CheckClassArchive(own, 11));
    return;
  }
  // The new owner has to be the user that DropPrivileges switches to, or this file would count as
  // another's too. The second file stays with root, so even root's archive must be refused.
  ASSERT_EQ(0, chown(own.c_str(), 65534, 65534));
  // Done in a child because dropped privileges would otherwise stay dropped for the rest of the
  // test process.
  tamso_test::ChildResult child = tamso_test::RunInChild([&] {
    if (!tamso_test::DropPrivileges()) return std::string("cannot drop");
    return std::to_string(CheckClassArchive(own, 11)) + " " +
           std::to_string(CheckClassArchive(other, 11));
  });
  EXPECT_TRUE(child.Exited(0)) << child.err;
  EXPECT_EQ(std::to_string(CLASS_ARCHIVE_SOUND) + " " +
                std::to_string(CLASS_ARCHIVE_UNSOUND),
            child.value);
}

TEST_F(ClassArchiveTest, RuntimeArchiveFormatIsKnownOnlyForJdk17) {
  EXPECT_EQ(11, RuntimeArchiveFormat(Write("runtime", {kRuntimeMagic})));
  EXPECT_EQ(0, RuntimeArchiveFormat(Write("top", {})));
  EXPECT_EQ(0, RuntimeArchiveFormat(Write("newer", {kRuntimeMagic, 12})));
  // Sixteen bytes still hold the right magic and format, so 0 can come only from the missing rest
  // of the header.
  EXPECT_EQ(0, RuntimeArchiveFormat(
                   Write("short", {kRuntimeMagic, 11, 0x210, 0, 0, 16})));
  EXPECT_EQ(0, RuntimeArchiveFormat(tmp_.Path("none")));
}

// An install base with a jar and a runtime whose archive is of a known format.
class ClassArchiveFlagTest : public ClassArchiveTest {
 protected:
  void SetUp() override {
    base_ = Install("ib");
    jar_ = tmp_.Path("ib/_embedded_binaries/server.jar");
  }
  std::string Install(const std::string& dir) {
    tmp_.WriteFile(dir + "/_embedded_binaries/server.jar", "jar");
    Write(dir + "/jdk/lib/server/classes.jsa", {kRuntimeMagic});
    return tmp_.Path(dir);
  }
  std::string Flag() {
    return ClassArchiveFlag(tmp_.Path("ib/jdk"), base_, jar_);
  }
  std::string Archive() {
    return ClassArchivePath(base_, jar_,
                            tmp_.Path("ib/jdk/lib/server/classes.jsa"));
  }
  std::string base_;
  std::string jar_;
};

TEST_F(ClassArchiveFlagTest, TheNameFollowsWhatTheJvmChecks) {
  const std::string runtime = tmp_.Path("ib/jdk/lib/server/classes.jsa");
  const std::string archive = Archive();
  EXPECT_THAT(archive, MatchesRegex(base_ + "/class_archive/[0-9a-f]{32}\\.jsa"));
  EXPECT_EQ(archive, Archive());

  // The same install base elsewhere (a restored backup, a renamed home).
  const std::string moved = Install("moved");
  // Only the file names are compared, since the directories differ in any case.
  EXPECT_NE(tamso_util::Basename(archive),
            tamso_util::Basename(ClassArchivePath(
                moved, moved + "/_embedded_binaries/server.jar",
                moved + "/jdk/lib/server/classes.jsa")));
  // Another jar or runtime archive in its place.
  struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimes(jar_.c_str(), times));
  const std::string touched = Archive();
  EXPECT_NE(archive, touched);
  // One byte longer than before, and the next line puts the old time back, so the time alone
  // cannot account for the new name.
  tmp_.WriteFile("ib/_embedded_binaries/server.jar", "jar2");
  ASSERT_EQ(0, utimes(jar_.c_str(), times));
  EXPECT_NE(touched, Archive());
  ASSERT_EQ(0, utimes(runtime.c_str(), times));
  EXPECT_NE(touched, Archive());

  EXPECT_EQ("", ClassArchivePath(base_, tmp_.Path("none.jar"), runtime));
}

TEST_F(ClassArchiveFlagTest, TheFlagStaysTheSameAndOnlyASoundArchiveStays) {
  const std::string runtime = tmp_.Path("ib/jdk/lib/server/classes.jsa");
  const std::string archive = Archive();
  const std::string expected =
      "-XX:SharedArchiveFile=" + runtime + ":" + archive;
  EXPECT_EQ(expected, Flag()) << "not made yet";

  tmp_.MakeDirs("ib/class_archive");
  const std::string name = "ib/class_archive/" + tamso_util::Basename(archive);
  Write(name, {});
  EXPECT_EQ(expected, Flag()) << "sound";
  EXPECT_TRUE(tamso_util::PathExists(archive));

  Write(name, {kTopMagic, 11, 0x210, 0x210, 0x100, 0x300});
  EXPECT_EQ(expected, Flag()) << "cut short";
  EXPECT_FALSE(tamso_util::PathExists(archive)) << "left for the JVM to map";

  // What cannot be removed is not named.
  tmp_.MakeDirs(name);
  // A directory now stands at the archive's path, which was free because the previous Flag call
  // removed the cut-short file.
  EXPECT_EQ("", Flag());
}

TEST_F(ClassArchiveFlagTest, NoFlagWithoutAKnownRuntimeArchiveOrWithAColon) {
  Write("ib/jdk/lib/server/classes.jsa", {kRuntimeMagic, 12});
  EXPECT_EQ("", Flag());
  // The flag joins its two paths with a colon, so a colon inside a path would split it in the
  // wrong place.
  base_ = Install("a:b");
  jar_ = base_ + "/_embedded_binaries/server.jar";
  EXPECT_EQ("", ClassArchiveFlag(base_ + "/jdk", base_, jar_));
}

}  // namespace
}  // namespace tamso
