/*
 * Writes a zip archive of uncompressed entries to a file, behind an optional prefix. One pass over
 * the entries appends each local header, name and content to the output string and builds the
 * central directory beside it; the directory and the end record then follow, and the whole goes
 * out in one write. Recorded offsets are sizes of the output string, so they count the prefix.
 */
#include "src/test/cpp/test_zip_writer.h"

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace tamso {

namespace {

void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>(v >> 8));
}

void Put32(std::string* out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xffff));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

bool WriteTestZip(const std::string& path,
                  const std::vector<TestZipEntry>& entries,
                  const std::string& prefix) {
  std::string data = prefix;
  std::string central;
  for (const TestZipEntry& entry : entries) {
    const bool is_dir = !entry.name.empty() && entry.name.back() == '/';
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
              static_cast<uInt>(entry.content.size())));
    const uint32_t size = static_cast<uint32_t>(entry.content.size());
    // Taken before the local header is appended. With a 100-byte prefix the first entry is at 100;
    // if it is named "a" and holds 3 bytes, it takes 30 + 1 + 3, and the second is at 134.
    const uint32_t offset = static_cast<uint32_t>(data.size());

    Put32(&data, 0x04034b50);
    Put16(&data, 10);    // version needed
    Put16(&data, 0);     // flags
    Put16(&data, 0);     // stored
    Put16(&data, 0);     // time
    Put16(&data, 0x21);  // date
    Put32(&data, crc);
    // Compressed and uncompressed size, equal as nothing is compressed.
    Put32(&data, size);
    Put32(&data, size);
    Put16(&data, static_cast<uint16_t>(entry.name.size()));
    Put16(&data, 0);
    data += entry.name;
    data += entry.content;

    Put32(&central, 0x02014b50);
    Put16(&central, 0x0314);  // made by: Unix
    Put16(&central, 10);
    Put16(&central, 0);
    Put16(&central, 0);
    Put16(&central, 0);
    Put16(&central, 0x21);
    Put32(&central, crc);
    Put32(&central, size);
    Put32(&central, size);
    Put16(&central, static_cast<uint16_t>(entry.name.size()));
    Put16(&central, 0);  // extra
    Put16(&central, 0);  // comment
    Put16(&central, 0);  // disk
    Put16(&central, 0);  // internal attributes
    // Unix mode in the upper half; 0x10 marks a directory for DOS.
    Put32(&central, is_dir ? (040755u << 16) | 0x10 : 0100644u << 16);
    Put32(&central, offset);
    central += entry.name;
  }
  // Must be read before the directory is appended.
  const uint32_t central_offset = static_cast<uint32_t>(data.size());
  data += central;
  Put32(&data, 0x06054b50);
  Put16(&data, 0);
  Put16(&data, 0);
  Put16(&data, static_cast<uint16_t>(entries.size()));
  Put16(&data, static_cast<uint16_t>(entries.size()));
  Put32(&data, static_cast<uint32_t>(central.size()));
  Put32(&data, central_offset);
  Put16(&data, 0);

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

}  // namespace tamso
