// Writes a reproducible zip archive, stored or deflated entries, at the end of
// a file that may already hold other data (the launcher).

#ifndef VELTO_TOOLS_PACKAGER_ZIP_WRITER_H_
#define VELTO_TOOLS_PACKAGER_ZIP_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace velto_packager {

class ZipWriter {
 public:
  // `out` is positioned at `base_offset`, after the data in front of the
  // archive. Offsets in the archive count from the start of the whole file.
  ZipWriter(FILE* out, uint64_t base_offset);

  // Appends an entry, deflated when that makes it smaller. `unix_mode` holds
  // the permission bits recorded for it. False with `error` set on failure.
  bool Add(const std::string& name, const std::string& content,
           uint32_t unix_mode, std::string* error);

  // Writes the central directory and the end records.
  bool Finish(std::string* error);

 private:
  struct CentralEntry {
    std::string name;
    uint16_t method;
    uint32_t crc;
    uint32_t compressed_size;
    uint32_t uncompressed_size;
    uint32_t attributes;
    uint32_t local_header_offset;
  };

  bool Write(const std::string& bytes, std::string* error);

  FILE* out_;
  uint64_t position_;
  std::vector<CentralEntry> entries_;
};

}  // namespace velto_packager

#endif  // VELTO_TOOLS_PACKAGER_ZIP_WRITER_H_
