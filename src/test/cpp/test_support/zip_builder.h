// Builds zip archives byte by byte, so that every field, including the
// broken ones, is under the test's control.

#ifndef VELTO_SRC_TEST_CPP_TEST_SUPPORT_ZIP_BUILDER_H_
#define VELTO_SRC_TEST_CPP_TEST_SUPPORT_ZIP_BUILDER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tamso_test {
namespace zip {

void PutU2(std::string* out, uint32_t v);
void PutU4(std::string* out, uint32_t v);
void PutU8(std::string* out, uint64_t v);

std::string RawDeflate(const std::string& data);
uint32_t Crc32(const std::string& data);

// The fields shared by a local header and its central-directory header.
struct Header {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint32_t attributes = 0;
  uint32_t local_header_offset = 0;
  int name_length = -1;  // overrides the real length when >= 0
};

std::string LocalHeader(const Header& h);
std::string CentralHeader(const Header& h);
std::string EndRecord(uint16_t disk, uint64_t entries,
                      uint64_t central_dir_size, uint64_t central_dir_offset,
                      const std::string& comment);
// A zip64 end record (56 bytes) followed by its locator (20 bytes).
std::string Zip64EndRecords(uint64_t entries, uint64_t central_dir_size,
                            uint64_t central_dir_offset, uint64_t record_offset,
                            uint32_t disks);

enum class Descriptor { kNone, kWithSignature, kWithoutSignature };

struct Entry {
  std::string name;
  std::string data;     // uncompressed
  uint16_t method = 0;  // 8: the builder deflates `data`
  uint16_t flags = 0;
  Descriptor descriptor = Descriptor::kNone;
  uint32_t attributes = 0;
  // Record 0 as the local-header offset, so that the reader has to find the
  // header by reading on from the previous entry.
  bool zero_offset = false;
};

struct Layout {
  std::string prefix;  // foreign data in front
  std::string comment;
  bool zip64 = false;
};

std::string BuildArchive(const std::vector<Entry>& entries,
                         const Layout& layout = Layout());

// Writes an archive of `entries` behind `prefix` to `path`, as a launcher
// with its archive appended. Entries without attributes get Unix ones: a
// directory 0755 for a name ending in "/", else a file 0644. False if the
// file cannot be written.
bool WriteTestZip(const std::string& path, std::vector<Entry> entries,
                  const std::string& prefix = "");

}  // namespace zip
}  // namespace tamso_test

#endif  // VELTO_SRC_TEST_CPP_TEST_SUPPORT_ZIP_BUILDER_H_
