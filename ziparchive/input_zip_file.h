// The zip reader behind ZipExtractor::Create, and the search for the central
// directory. Exposed for tests; callers use ziparchive/zip.h.

#ifndef VELTO_ZIPARCHIVE_INPUT_ZIP_FILE_H_
#define VELTO_ZIPARCHIVE_INPUT_ZIP_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ziparchive/mapped_file.h"
#include "ziparchive/zip.h"
#include "ziparchive/zlib_client.h"

namespace ziparchive {

struct EndOfCentralDirectoryRecord {
  uint32_t disk_number;
  uint32_t central_dir_disk;
  uint64_t entries_on_this_disk;
  uint64_t total_entries;
  uint64_t central_dir_size;
  uint64_t central_dir_offset;
};

// Finds the end of central directory in the `length` bytes at `bytes`, and
// from it the central directory. On success `recorded_offset` holds the
// offset the archive records for its central directory and `central_dir`
// where it really is. Failures are reported on standard error.
bool FindZipCentralDirectory(const uint8_t* bytes, size_t length,
                             uint64_t* recorded_offset,
                             const uint8_t** central_dir);

// Replaces `record` by the zip64 end record, if the archive has one, and
// moves `end_record` to it. False only for a multi-disk zip64 archive.
bool FindZip64CentralDirectory(const uint8_t* bytes, size_t length,
                               const uint8_t** end_record,
                               EndOfCentralDirectoryRecord* record);

// Reads a zip64 end record at `candidate` bytes from the start of the file if
// one is there and agrees with `record`.
bool MaybeReadZip64CentralDirectory(const uint8_t* bytes, size_t length,
                                    uint64_t candidate,
                                    const uint8_t** end_record,
                                    EndOfCentralDirectoryRecord* record);

class InputZipFile : public ZipExtractor {
 public:
  InputZipFile(ZipExtractorProcessor* processor, const char* archive_path);
  ~InputZipFile() override;

  // Maps the archive and finds its central directory; false with GetError()
  // set on failure.
  bool Open();

  const char* GetError() override;
  bool ProcessNext() override;
  void Reset() override;
  size_t GetSize() override;
  int64_t CalculateOutputLength() override;

  // Reads the central-directory header at `*cursor` and advances past it.
  // False at the end of the central directory, or on error (GetError()).
  virtual bool ProcessCentralDirEntry(const uint8_t** cursor,
                                      uint32_t* compressed_size,
                                      uint32_t* uncompressed_size,
                                      char* filename, size_t filename_size,
                                      uint32_t* attributes,
                                      uint32_t* local_header_offset);

  // Bytes in front of the archive proper.
  size_t archive_offset() const { return archive_offset_; }

 private:
  // Moves to the local header of the entry just read from the central
  // directory and processes the entry, or skips it when not `accepted`.
  bool ReadEntry(uint32_t compressed_size, uint32_t uncompressed_size,
                 uint32_t local_header_offset, bool accepted);
  // Reads, and skips, the entries from unread_from_ up to the central
  // directory record at `end`: a later entry is found by reading on past
  // them.
  bool ReadUnreadEntries(const uint8_t* end);
  bool ProcessLocalFileEntry(uint32_t compressed_size,
                             uint32_t uncompressed_size, bool accepted);
  bool ProcessFile(bool deflated);
  bool SkipFile(bool deflated);
  bool EnsureRemaining(size_t count, const char* state);
  bool EnsureCentralDirRemaining(const uint8_t* cursor, size_t count,
                                 const char* state);
  void MaybeDiscard();
  void SetError(const char* format, ...) __attribute__((format(printf, 2, 3)));

  ZipExtractorProcessor* processor_;
  const char* archive_path_;
  std::unique_ptr<MappedInputFile> mapped_file_;
  const uint8_t* file_start_;
  size_t discarded_bytes_;
  const uint8_t* central_dir_start_;
  size_t archive_offset_;
  const uint8_t* cursor_;
  const uint8_t* central_dir_cursor_;

  uint16_t entry_version_;
  uint16_t entry_flags_;
  uint16_t entry_method_;
  uint32_t entry_uncompressed_size_;
  uint32_t entry_compressed_size_;
  uint16_t entry_name_length_;
  uint16_t entry_extra_length_;
  const uint8_t* entry_local_name_;
  const uint8_t* entry_extra_;

  char entry_name_[4096];
  uint32_t entry_attributes_;
  char error_message_[16384];
  std::unique_ptr<Decompressor> decompressor_;

  // Set when a Reset() could not rewind because the front of the file has
  // been released; the walk then stays over.
  bool walk_blocked_;

  // The central directory record of the first entry passed over without
  // reading it, while cursor_ is still in front of it; null otherwise.
  const uint8_t* unread_from_;
};

}  // namespace ziparchive

#endif  // VELTO_ZIPARCHIVE_INPUT_ZIP_FILE_H_
