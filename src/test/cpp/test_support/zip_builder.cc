/*
 * Assembles zip archives in memory as byte strings. BuildArchive turns each entry into a Header,
 * appends a local header and the data to one string and the matching central header to another,
 * then joins prefix, body, central directory and end records. WriteTestZip fills in missing
 * attributes first and writes the result to a file. The header and record functions do not check
 * their arguments, so a test can call them directly to get inconsistent fields.
 */
#include "src/test/cpp/test_support/zip_builder.h"

#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "src/test/cpp/test_support/temp_dir.h"

namespace tamso_test {
namespace zip {

namespace {

// Only the recorded length changes: name "abc" with name_length 10 records 10, yet three bytes of
// name follow.
uint16_t NameLength(const Header& h) {
  return static_cast<uint16_t>(h.name_length >= 0 ? h.name_length
                                                  : h.name.size());
}

// From "version needed" to the extra field's length: the same in a local
// header and a central-directory header.
void PutSharedFields(std::string* out, const Header& h) {
  PutU2(out, 20);
  PutU2(out, h.flags);
  PutU2(out, h.method);
  PutU4(out, 0);  // time, date
  PutU4(out, h.crc);
  PutU4(out, h.compressed_size);
  PutU4(out, h.uncompressed_size);
  PutU2(out, NameLength(h));
  PutU2(out, 0);  // extra
}

}  // namespace

void PutU2(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>((v >> 8) & 0xff));
}

// Low byte first, as zip wants: 0x04034b50 comes out as 50 4b 03 04, which begins with "PK".
void PutU4(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

void PutU8(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

std::string RawDeflate(const std::string& data) {
  z_stream s = {};
  // Negative window bits give a bare deflate stream without the zlib header and checksum, which is
  // what a zip entry holds.
  if (deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    fprintf(stderr, "deflateInit2 failed\n");
    abort();
  }
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(&out[0]);
  s.avail_out = static_cast<uInt>(out.size());
  // deflateBound leaves room for all of it.
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) {
    fprintf(stderr, "deflate did not finish\n");
    abort();
  }
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

uint32_t Crc32(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uInt>(data.size())));
}

std::string LocalHeader(const Header& h) {
  std::string out;
  PutU4(&out, 0x04034b50);
  PutSharedFields(&out, h);
  return out + h.name;
}

std::string CentralHeader(const Header& h) {
  std::string out;
  PutU4(&out, 0x02014b50);
  PutU2(&out, 0x031e);  // made by: Unix
  PutSharedFields(&out, h);
  PutU2(&out, 0);  // comment
  PutU4(&out, 0);  // disk, internal attributes
  PutU4(&out, h.attributes);
  PutU4(&out, h.local_header_offset);
  return out + h.name;
}

std::string EndRecord(uint16_t disk, uint64_t entries,
                      uint64_t central_dir_size, uint64_t central_dir_offset,
                      const std::string& comment) {
  std::string out;
  PutU4(&out, 0x06054b50);
  PutU2(&out, disk);
  PutU2(&out, disk);
  // Cut to 16 bits: 65537 entries would be recorded as 1.
  PutU2(&out, static_cast<uint32_t>(entries));
  PutU2(&out, static_cast<uint32_t>(entries));
  PutU4(&out, static_cast<uint32_t>(central_dir_size));
  PutU4(&out, static_cast<uint32_t>(central_dir_offset));
  PutU2(&out, static_cast<uint32_t>(comment.size()));
  return out + comment;
}

std::string Zip64EndRecords(uint64_t entries, uint64_t central_dir_size,
                            uint64_t central_dir_offset, uint64_t record_offset,
                            uint32_t disks) {
  std::string out;
  PutU4(&out, 0x06064b50);
  // Size of the rest of this record: 56 bytes less the 4 of the signature and the 8 of this field.
  PutU8(&out, 44);
  PutU2(&out, 0x031e);
  PutU2(&out, 45);
  PutU4(&out, 0);
  PutU4(&out, 0);
  PutU8(&out, entries);
  PutU8(&out, entries);
  PutU8(&out, central_dir_size);
  PutU8(&out, central_dir_offset);
  PutU4(&out, 0x07064b50);
  PutU4(&out, 0);
  PutU8(&out, record_offset);
  PutU4(&out, disks);
  return out;
}

std::string BuildArchive(const std::vector<Entry>& entries,
                         const Layout& layout) {
  std::string body;
  std::string central;
  for (const Entry& e : entries) {
    Header h;
    h.name = e.name;
    h.method = e.method;
    h.flags = e.flags;
    h.attributes = e.attributes;
    h.crc = Crc32(e.data);
    // Any method other than 8 is recorded in the headers while the data goes in unchanged.
    std::string stored = e.method == 8 ? RawDeflate(e.data) : e.data;
    h.compressed_size = static_cast<uint32_t>(stored.size());
    h.uncompressed_size = static_cast<uint32_t>(e.data.size());
    h.local_header_offset =
        e.zero_offset ? 0 : static_cast<uint32_t>(body.size());
    // The copy is made before the sizes are cleared: with a descriptor the local header holds
    // zeros, while the central header and the descriptor after the data hold the real values.
    Header local = h;
    if (e.descriptor != Descriptor::kNone) {
      h.flags |= 8;
      local.flags |= 8;
      local.crc = local.compressed_size = local.uncompressed_size = 0;
    }
    body += LocalHeader(local) + stored;
    if (e.descriptor == Descriptor::kWithSignature) PutU4(&body, 0x08074b50);
    if (e.descriptor != Descriptor::kNone) {
      PutU4(&body, h.crc);
      PutU4(&body, h.compressed_size);
      PutU4(&body, h.uncompressed_size);
    }
    central += CentralHeader(h);
  }
  // Offsets count from the end of the prefix: with 100 bytes of prefix and 50 of body, the
  // directory is recorded at 50 but stands at byte 150 of the file.
  std::string out = layout.prefix + body + central;
  if (layout.zip64) {
    out += Zip64EndRecords(entries.size(), central.size(), body.size(),
                           body.size() + central.size(), 1);
    // All-ones values send a reader to the zip64 records for the real ones.
    return out + EndRecord(0, 0xffff, 0xffffffff, 0xffffffff, layout.comment);
  }
  return out + EndRecord(0, entries.size(), central.size(), body.size(),
                         layout.comment);
}

bool WriteTestZip(const std::string& path, std::vector<Entry> entries,
                  const std::string& prefix) {
  for (Entry& e : entries) {
    // 0 means unset, so it cannot be asked for here.
    if (e.attributes != 0) continue;
    const bool is_dir = !e.name.empty() && e.name.back() == '/';
    // The upper 16 bits hold the Unix mode, and 0x10 is the DOS directory bit: a directory gets
    // 0x41ed0010.
    e.attributes = is_dir ? (040755u << 16) | 0x10 : 0100644u << 16;
  }
  Layout layout;
  layout.prefix = prefix;
  return WriteFile(path, BuildArchive(entries, layout));
}

}  // namespace zip
}  // namespace tamso_test
