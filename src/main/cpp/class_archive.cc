/*
 * Decides from a file's stat data and the start of its header whether a class archive may be named
 * to a JVM, and builds the flag that names it. ClassArchiveFlag drives the rest: it reads the
 * runtime archive's format, derives a keyed path from the jar and that archive, judges what stands
 * at the path and removes it when unsound. A step that fails leads to an empty flag. Nothing is
 * remembered between calls, so each call examines the files afresh.
 */
#include "src/main/cpp/class_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/md5.h"
#include "src/main/cpp/util/unique_fd.h"

namespace tamso {

namespace {

// The archive header of JDK 17 (format 11): the magic, a CRC and the format
// version, then seven regions, each with its place and length in the file,
// then the header's own size.
constexpr uint32_t kRuntimeArchiveMagic = 0xf00baba2;
constexpr uint32_t kTopArchiveMagic = 0xf00baba8;
constexpr int kKnownFormat = 11;
constexpr size_t kVersionOffset = 8;
constexpr size_t kRegionsOffset = 0x10;
constexpr size_t kRegionSize = 0x48;
constexpr int kRegionCount = 7;
constexpr size_t kRegionFileOffset = 0x18;
constexpr size_t kRegionUsed = 0x28;
constexpr size_t kHeaderSizeOffset = kRegionsOffset + kRegionCount * kRegionSize;
// 0x10 + 7 * 0x48 is 520, so with its 8-byte size field the prefix is 528 bytes, the only part of
// an archive that is read.
constexpr size_t kHeaderPrefix = kHeaderSizeOffset + 8;

// Copies the bytes out because the buffer is not aligned for T; the value is taken in the
// machine's own byte order.
template <typename T>
T Field(const unsigned char* header, size_t offset) {
  T value;
  memcpy(&value, header + offset, sizeof(value));
  return value;
}

// Opens `path` for its header, without following a link or blocking on a
// FIFO; -1 with errno when it cannot.
int OpenNoFollow(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// A short read counts as failure, so a file under 528 bytes is refused before its fields are
// looked at.
bool ReadHeader(int fd, unsigned char* header) {
  ssize_t n = pread(fd, header, kHeaderPrefix, 0);
  return n == static_cast<ssize_t>(kHeaderPrefix);
}

// Whether every region the header names lies inside a file of `size` bytes,
// and at least one holds something.
bool RegionsFit(const unsigned char* header, uint64_t size) {
  const uint64_t header_size = Field<uint64_t>(header, kHeaderSizeOffset);
  if (header_size < kHeaderPrefix || header_size > size) return false;
  bool any = false;
  for (int i = 0; i < kRegionCount; ++i) {
    const size_t region = kRegionsOffset + i * kRegionSize;
    const uint64_t offset = Field<uint64_t>(header, region + kRegionFileOffset);
    const uint64_t used = Field<uint64_t>(header, region + kRegionUsed);
    // An unused region takes no space, so its offset is not checked.
    if (used == 0) continue;
    // Testing offset > size first keeps the subtraction from wrapping, where offset + used could
    // overflow. With size 1000, offset 900 and used 200, the test 200 > 100 refuses the region.
    if (offset < header_size || offset > size || used > size - offset) {
      return false;
    }
    any = true;
  }
  return any;
}

// A NUL ends each part so that neighbours cannot run together: size 12 with time 3.0 hashes
// differently from size 1 with time 23.0.
void AddStat(const std::string& path, const struct stat& st,
             tamso_util::Md5Digest* digest) {
  std::string field = path;
  field += '\0';
  field += std::to_string(st.st_size) + '\0' +
           std::to_string(st.st_mtim.tv_sec) + '.' +
           std::to_string(st.st_mtim.tv_nsec) + '\0';
  digest->Update(field.data(), field.size());
}

}  // namespace

int RuntimeArchiveFormat(const std::string& base_archive) {
  const tamso_util::UniqueFd fd(
      open(base_archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return 0;
  unsigned char header[kHeaderPrefix];
  if (!ReadHeader(fd.get(), header) ||
      Field<uint32_t>(header, 0) != kRuntimeArchiveMagic ||
      Field<int32_t>(header, kVersionOffset) != kKnownFormat) {
    return 0;
  }
  return kKnownFormat;
}

std::string ClassArchivePath(const std::string& install_base,
                             const std::string& jar,
                             const std::string& base_archive) {
  struct stat jar_stat;
  struct stat base_stat;
  if (stat(jar.c_str(), &jar_stat) != 0 ||
      stat(base_archive.c_str(), &base_stat) != 0) {
    return "";
  }
  tamso_util::Md5Digest digest;
  const char kVersion[] = "velto class archive 1";
  // sizeof takes in the closing NUL. Changing this text changes every key, so archives made under
  // the old names are no longer found.
  digest.Update(kVersion, sizeof(kVersion));
  AddStat(jar, jar_stat, &digest);
  AddStat(base_archive, base_stat, &digest);
  unsigned char md5[16];
  digest.Finish(md5);
  return tamso_util::JoinPath(
      tamso_util::JoinPath(install_base, kClassArchiveDir),
      digest.String() + ".jsa");
}

ClassArchiveState CheckClassArchive(const std::string& path, int format) {
  const tamso_util::UniqueFd fd(OpenNoFollow(path));
  if (!fd.valid()) {
    // A link at the path fails to open with ELOOP, and so counts as unsound rather than absent.
    return errno == ENOENT ? CLASS_ARCHIVE_ABSENT : CLASS_ARCHIVE_UNSOUND;
  }
  struct stat st;
  unsigned char header[kHeaderPrefix];
  // The order matters: st is filled before its fields are tested, and the header is read before
  // Field looks into it.
  const bool sound = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                     st.st_uid == geteuid() &&
                     (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                     ReadHeader(fd.get(), header) &&
                     Field<uint32_t>(header, 0) == kTopArchiveMagic &&
                     Field<int32_t>(header, kVersionOffset) == format &&
                     RegionsFit(header, static_cast<uint64_t>(st.st_size));
  return sound ? CLASS_ARCHIVE_SOUND : CLASS_ARCHIVE_UNSOUND;
}

std::string ClassArchiveFlag(const std::string& java_home,
                             const std::string& install_base,
                             const std::string& jar) {
  const std::string base =
      tamso_util::JoinPath(java_home, "lib/server/classes.jsa");
  const int format = RuntimeArchiveFormat(base);
  if (format == 0) return "";
  const std::string archive = ClassArchivePath(install_base, jar, base);
  // The flag separates its two files with a colon.
  if (archive.empty() || base.find(':') != std::string::npos ||
      archive.find(':') != std::string::npos) {
    return "";
  }
  // Absent and sound both lead to the same flag. ENOENT from unlink means that the file is already
  // gone, which serves as well.
  if (CheckClassArchive(archive, format) == CLASS_ARCHIVE_UNSOUND &&
      unlink(archive.c_str()) != 0 && errno != ENOENT) {
    return "";
  }
  return "-XX:SharedArchiveFile=" + base + ":" + archive;
}

}  // namespace tamso
