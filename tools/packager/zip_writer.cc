#include "tools/packager/zip_writer.h"

#include <errno.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>

namespace velto_packager {

namespace {

// 1980-01-01 00:00, the earliest DOS date: the archive does not depend on
// when it was built.
const uint16_t kDosTime = 0;
const uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
const uint16_t kVersionMadeBy = (3 << 8) | 20;  // Unix, zip 2.0
const uint16_t kVersionNeeded = 20;
const uint16_t kVersionNeededZip64 = 45;
const uint16_t kMethodStored = 0;
const uint16_t kMethodDeflated = 8;

void PutU2(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>(v >> 8));
}

void PutU4(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

void PutU8(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

// Raw deflate at the best level; false if zlib fails.
bool Deflate(const std::string& in, std::string* out) {
  z_stream stream = {};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  out->resize(deflateBound(&stream, in.size()));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  stream.next_out = reinterpret_cast<Bytef*>(&(*out)[0]);
  stream.avail_out = static_cast<uInt>(out->size());
  int ret = deflate(&stream, Z_FINISH);
  out->resize(stream.total_out);
  deflateEnd(&stream);
  return ret == Z_STREAM_END;
}

uint32_t Crc32(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uInt>(data.size())));
}

}  // namespace

ZipWriter::ZipWriter(FILE* out, uint64_t base_offset)
    : out_(out), position_(base_offset) {}

bool ZipWriter::Write(const std::string& bytes, std::string* error) {
  if (!bytes.empty() &&
      fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) {
    *error = std::string("write failed: ") + strerror(errno);
    return false;
  }
  position_ += bytes.size();
  return true;
}

bool ZipWriter::Add(const std::string& name, const std::string& content,
                    uint32_t unix_mode, std::string* error) {
  // The launcher reads 32-bit sizes and offsets only.
  if (content.size() >= 0xffffffffu || position_ >= 0xffffffffu ||
      name.size() > 0xffff) {
    *error = "entry '" + name + "' does not fit in an archive without zip64";
    return false;
  }
  CentralEntry entry;
  entry.name = name;
  entry.crc = Crc32(content);
  entry.uncompressed_size = static_cast<uint32_t>(content.size());
  entry.attributes = (S_IFREG | (unix_mode & 07777)) << 16;
  entry.local_header_offset = static_cast<uint32_t>(position_);

  std::string deflated;
  if (!Deflate(content, &deflated)) {
    *error = "cannot deflate entry '" + name + "'";
    return false;
  }
  const std::string* data = &content;
  entry.method = kMethodStored;
  // What deflate hardly shrinks (a jar, already compressed) is stored: its
  // inflating would cost every first run more than its bytes save.
  if (deflated.size() < content.size() - content.size() / 8) {
    data = &deflated;
    entry.method = kMethodDeflated;
  }
  entry.compressed_size = static_cast<uint32_t>(data->size());

  std::string header;
  PutU4(&header, 0x04034b50);
  PutU2(&header, kVersionNeeded);
  PutU2(&header, 0);  // flags
  PutU2(&header, entry.method);
  PutU2(&header, kDosTime);
  PutU2(&header, kDosDate);
  PutU4(&header, entry.crc);
  PutU4(&header, entry.compressed_size);
  PutU4(&header, entry.uncompressed_size);
  PutU2(&header, static_cast<uint16_t>(name.size()));
  PutU2(&header, 0);  // extra field length
  header += name;
  if (!Write(header, error) || !Write(*data, error)) return false;
  entries_.push_back(entry);
  return true;
}

bool ZipWriter::Finish(std::string* error) {
  uint64_t central_dir_offset = position_;
  std::string central;
  for (const CentralEntry& entry : entries_) {
    PutU4(&central, 0x02014b50);
    PutU2(&central, kVersionMadeBy);
    PutU2(&central, kVersionNeeded);
    PutU2(&central, 0);  // flags
    PutU2(&central, entry.method);
    PutU2(&central, kDosTime);
    PutU2(&central, kDosDate);
    PutU4(&central, entry.crc);
    PutU4(&central, entry.compressed_size);
    PutU4(&central, entry.uncompressed_size);
    PutU2(&central, static_cast<uint16_t>(entry.name.size()));
    PutU2(&central, 0);  // extra field length
    PutU2(&central, 0);  // comment length
    PutU2(&central, 0);  // disk number start
    PutU2(&central, 0);  // internal attributes
    PutU4(&central, entry.attributes);
    PutU4(&central, entry.local_header_offset);
    central += entry.name;
  }
  if (!Write(central, error)) return false;
  uint64_t central_dir_size = central.size();
  uint64_t count = entries_.size();

  bool zip64 = count >= 0xffff || central_dir_size >= 0xffffffffu ||
               central_dir_offset >= 0xffffffffu;
  std::string end;
  if (zip64) {
    uint64_t zip64_offset = position_;
    PutU4(&end, 0x06064b50);
    PutU8(&end, 44);  // size of the rest of the record
    PutU2(&end, kVersionMadeBy);
    PutU2(&end, kVersionNeededZip64);
    PutU4(&end, 0);  // this disk
    PutU4(&end, 0);  // disk of the central directory
    PutU8(&end, count);
    PutU8(&end, count);
    PutU8(&end, central_dir_size);
    PutU8(&end, central_dir_offset);
    PutU4(&end, 0x07064b50);
    PutU4(&end, 0);  // disk of the zip64 end record
    PutU8(&end, zip64_offset);
    PutU4(&end, 1);  // number of disks
  }
  // With zip64 records every field defers to them, so that a reader that
  // ignores them fails loudly rather than reading stale values.
  PutU4(&end, 0x06054b50);
  PutU2(&end, 0);  // this disk
  PutU2(&end, 0);  // disk of the central directory
  PutU2(&end, zip64 ? 0xffff : static_cast<uint16_t>(count));
  PutU2(&end, zip64 ? 0xffff : static_cast<uint16_t>(count));
  PutU4(&end, zip64 ? 0xffffffffu : static_cast<uint32_t>(central_dir_size));
  PutU4(&end, zip64 ? 0xffffffffu : static_cast<uint32_t>(central_dir_offset));
  PutU2(&end, 0);  // comment length
  return Write(end, error);
}

}  // namespace velto_packager
