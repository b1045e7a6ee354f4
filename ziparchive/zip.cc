/*
 * Reads a zip archive from a memory mapping, guided by its central directory. Open() finds the
 * directory by searching back from the end of the file and must succeed before entries are read.
 * ProcessNext() then takes one directory record per call, asks the processor whether it wants the
 * entry, and hands over its data or passes over it. One cursor moves through the directory and
 * another through the data, and the front of the mapping is released behind the second. Failures
 * during the walk leave a message for GetError().
 */
#include "ziparchive/zip.h"

#include <errno.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ziparchive/byte_reader.h"
#include "ziparchive/input_zip_file.h"

namespace ziparchive {

namespace {

// Signatures as little-endian numbers: 0x04034b50 is stored as the bytes 50 4b 03 04.
const uint32_t kLocalFileHeaderSignature = 0x04034b50;
const uint32_t kDataDescriptorSignature = 0x08074b50;
const uint32_t kCentralFileHeaderSignature = 0x02014b50;
const uint32_t kDigitalSignatureSignature = 0x05054b50;
const uint32_t kEndOfCentralDirSignature = 0x06054b50;
const uint32_t kZip64EndOfCentralDirSignature = 0x06064b50;
const uint32_t kZip64LocatorSignature = 0x07064b50;

// Fixed sizes including the 4-byte signature; the zip64 record is 4 + 8 + 2 + 2 + 4 + 4 + 4 * 8 =
// 56.
const size_t kZip64EndRecordSize = 56;
const size_t kZip64LocatorSize = 20;
const size_t kCentralDirHeaderSize = 46;
// Must stay a multiple of the page size, as MappedInputFile::Discard() requires.
const size_t kDiscardStep = 32 * 1024 * 1024;

// Takes the pointer by value, so the caller's cursor stays where it is.
uint32_t PeekU4le(const uint8_t* p) { return get_u4le(p); }

}  // namespace

// 0x10 is the MS-DOS directory bit in the external attributes.
bool zipattr_is_dir(uint32_t attributes) { return (attributes & 0x10) != 0; }

// ProcessNext() returns false both at the end and on an error, so the message alone tells the two
// apart.
int ZipExtractor::ProcessAll() {
  while (ProcessNext()) {
  }
  return GetError() == nullptr ? 0 : -1;
}

// The caller owns the result. On failure the message is printed before the reader is destroyed,
// because it lives inside the reader, and errno is carried across the printing and the cleanup.
ZipExtractor* ZipExtractor::Create(const char* archive_path,
                                   ZipExtractorProcessor* processor) {
  auto zip = std::make_unique<InputZipFile>(processor, archive_path);
  if (!zip->Open()) {
    const char* error = zip->GetError();
    int saved_errno = errno;
    fprintf(stderr, "%s\n", error != nullptr ? error : "");
    zip.reset();
    errno = saved_errno;
    return nullptr;
  }
  return zip.release();
}

bool MaybeReadZip64CentralDirectory(const uint8_t* bytes, size_t length,
                                    uint64_t candidate,
                                    const uint8_t** end_record,
                                    EndOfCentralDirectoryRecord* record) {
  // Testing candidate first keeps the subtraction from wrapping; the offset may come straight from
  // the archive.
  if (candidate > length || length - candidate < kZip64EndRecordSize) {
    return false;
  }
  const uint8_t* p = bytes + candidate;
  if (get_u4le(p) != kZip64EndOfCentralDirSignature) return false;
  p += 8 + 2 + 2;  // record size, version made by, version needed
  uint32_t disk_number = get_u4le(p);
  uint32_t central_dir_disk = get_u4le(p);
  uint64_t entries_on_this_disk = get_u8le(p);
  uint64_t total_entries = get_u8le(p);
  uint64_t central_dir_size = get_u8le(p);
  uint64_t central_dir_offset = get_u8le(p);

  // A field of the ordinary record agrees if it equals the zip64 value or holds the all-ones
  // escape that refers to it. With 70000 entries in the zip64 record, an ordinary count of 0xffff
  // agrees and a count of 12 does not. This keeps bytes that merely look like a zip64 record from
  // being taken for one.
  auto agrees = [](uint64_t value, uint64_t zip64, uint64_t escape) {
    return value == zip64 || value == escape;
  };
  if (!agrees(record->disk_number, disk_number, 0xffff) ||
      !agrees(record->central_dir_disk, central_dir_disk, 0xffff) ||
      !agrees(record->entries_on_this_disk, entries_on_this_disk, 0xffff) ||
      !agrees(record->total_entries, total_entries, 0xffff) ||
      !agrees(record->central_dir_size, central_dir_size, 0xffffffff) ||
      !agrees(record->central_dir_offset, central_dir_offset, 0xffffffff)) {
    return false;
  }
  // Written only after all the checks, so a rejected candidate leaves the caller's record and
  // end_record as they were.
  record->disk_number = disk_number;
  record->central_dir_disk = central_dir_disk;
  record->entries_on_this_disk = entries_on_this_disk;
  record->total_entries = total_entries;
  record->central_dir_size = central_dir_size;
  record->central_dir_offset = central_dir_offset;
  *end_record = bytes + candidate;
  return true;
}

bool FindZip64CentralDirectory(const uint8_t* bytes, size_t length,
                               const uint8_t** end_record,
                               EndOfCentralDirectoryRecord* record) {
  // In the usual layout the zip64 end record, its locator and the ordinary end record follow one
  // another. With the ordinary record at 1000, the zip64 record is tried at 1000 - 56 - 20 = 924.
  // Counting back from the end also works when other bytes stand in front of the archive, which
  // would shift the offset stored in the locator.
  size_t end_pos = static_cast<size_t>(*end_record - bytes);
  if (end_pos < kZip64EndRecordSize + kZip64LocatorSize) {
    return true;  // no room for zip64 records
  }
  if (MaybeReadZip64CentralDirectory(
          bytes, length, end_pos - kZip64EndRecordSize - kZip64LocatorSize,
          end_record, record)) {
    return true;
  }
  // Otherwise the locator, in the 20 bytes before the end record, says where to look. Without its
  // signature the archive is an ordinary one, which counts as success.
  const uint8_t* p = bytes + end_pos - kZip64LocatorSize;
  if (get_u4le(p) != kZip64LocatorSignature) return true;
  uint32_t zip64_disk = get_u4le(p);
  uint64_t zip64_offset = get_u8le(p);
  uint32_t disk_count = get_u4le(p);
  // The disk numbers matter only if a matching zip64 record was found; otherwise the ordinary
  // record stands.
  if (MaybeReadZip64CentralDirectory(bytes, length, zip64_offset, end_record,
                                     record) &&
      (zip64_disk != 0 || disk_count != 1)) {
    fprintf(stderr, "multi-disk JAR files are not supported\n");
    return false;
  }
  return true;
}

bool FindZipCentralDirectory(const uint8_t* bytes, size_t length,
                             uint64_t* recorded_offset,
                             const uint8_t** central_dir) {
  static const size_t CENTRAL_DIR_LOCATOR_SIZE = 22;
  static const size_t MAX_COMMENT_LENGTH = 65535;
  static const size_t MAX_DELTA = CENTRAL_DIR_LOCATOR_SIZE + MAX_COMMENT_LENGTH;

  const uint8_t* end_record = nullptr;
  if (length >= CENTRAL_DIR_LOCATOR_SIZE) {
    // A comment has at most 65535 bytes, so the record starts within the last 65557 bytes. In a
    // file of 100000 bytes the search runs from 99978 down to 34443.
    size_t window_start = length > MAX_DELTA ? length - MAX_DELTA : 0;
    for (size_t pos = length - CENTRAL_DIR_LOCATOR_SIZE;; --pos) {
      const uint8_t* p = bytes + pos;
      // Only a record whose comment reaches exactly to the end counts, so a
      // signature inside a comment is not mistaken for the record.
      if (PeekU4le(p) == kEndOfCentralDirSignature &&
          pos + CENTRAL_DIR_LOCATOR_SIZE + (p[20] | p[21] << 8) == length) {
        end_record = p;
        break;
      }
      // Tested after the position has been tried and before --pos, so that pos 0 is searched too
      // and never wraps around.
      if (pos == window_start) break;
    }
  }
  if (end_record == nullptr) {
    fprintf(stderr,
            "file is invalid or corrupted (missing end of central directory "
            "record)\n");
    return false;
  }

  EndOfCentralDirectoryRecord record;
  // Skips the signature. The 16-bit and 32-bit fields are widened into the record, which then has
  // room for zip64 values.
  const uint8_t* p = end_record + 4;
  record.disk_number = get_u2le(p);
  record.central_dir_disk = get_u2le(p);
  record.entries_on_this_disk = get_u2le(p);
  record.total_entries = get_u2le(p);
  record.central_dir_size = get_u4le(p);
  record.central_dir_offset = get_u4le(p);

  // This may move end_record to the zip64 record. The directory's position is counted back from
  // end_record below, so it has to be the record that directly follows the directory.
  if (!FindZip64CentralDirectory(bytes, length, &end_record, &record)) {
    return false;
  }
  // Checked only now, since before the zip64 lookup these fields may hold the 0xffff escape
  // instead of real numbers.
  if (record.disk_number != 0 || record.central_dir_disk != 0 ||
      record.entries_on_this_disk != record.total_entries) {
    fprintf(stderr, "multi-disk JAR files are not supported\n");
    return false;
  }
  // Keeps the subtraction that yields central_dir from going in front of the buffer.
  if (record.central_dir_size > static_cast<uint64_t>(end_record - bytes)) {
    fprintf(stderr,
            "file is invalid or corrupted (central directory larger than "
            "the file)\n");
    return false;
  }
  *recorded_offset = record.central_dir_offset;
  *central_dir = end_record - record.central_dir_size;
  return true;
}

// Does no I/O. The path and the processor are kept as plain pointers: the path must remain valid
// until Open() has used it, the processor as long as entries are read. GetSize(), ProcessNext()
// and CalculateOutputLength() use the mapping, so Open() has to succeed before them.
InputZipFile::InputZipFile(ZipExtractorProcessor* processor,
                           const char* archive_path)
    : processor_(processor),
      archive_path_(archive_path),
      file_start_(nullptr),
      discarded_bytes_(0),
      central_dir_start_(nullptr),
      archive_offset_(0),
      cursor_(nullptr),
      central_dir_cursor_(nullptr),
      entry_version_(0),
      entry_flags_(0),
      entry_method_(0),
      entry_uncompressed_size_(0),
      entry_compressed_size_(0),
      entry_name_length_(0),
      entry_extra_length_(0),
      entry_local_name_(nullptr),
      entry_extra_(nullptr),
      entry_attributes_(0),
      decompressor_(new Decompressor()),
      walk_blocked_(false),
      unread_from_(nullptr) {
  entry_name_[0] = '\0';
  error_message_[0] = '\0';
}

// Closes the descriptor first; the mapping itself goes when mapped_file_ is destroyed. errno is
// kept for a caller that is still reporting a failure.
InputZipFile::~InputZipFile() {
  if (mapped_file_ != nullptr) {
    int saved_errno = errno;
    mapped_file_->Close();
    errno = saved_errno;
  }
}

bool InputZipFile::Open() {
  mapped_file_.reset(new MappedInputFile(archive_path_));
  if (!mapped_file_->Opened()) {
    SetError("%s", mapped_file_->Error());
    return false;
  }
  file_start_ = mapped_file_->Buffer();
  size_t length = mapped_file_->Length();

  uint64_t recorded_offset = 0;
  const uint8_t* central_dir = nullptr;
  if (!FindZipCentralDirectory(file_start_, length, &recorded_offset,
                               &central_dir)) {
    // The search fails on the file's contents and not on a system call, so errno is given a value
    // here.
    errno = EIO;
    SetError("Cannot find central directory");
    return false;
  }
  size_t central_dir_pos = static_cast<size_t>(central_dir - file_start_);
  if (recorded_offset > central_dir_pos) {
    // Nothing can lie in front of the archive by a negative amount.
    errno = EIO;
    SetError(
        "file is invalid or corrupted (central directory recorded at offset "
        "%llu, found at offset %zu)",
        static_cast<unsigned long long>(recorded_offset), central_dir_pos);
    return false;
  }
  // The gap between where the directory is and where the archive says it is gives the number of
  // bytes put in front. With an end record at 1000 and a directory of 200 bytes, the directory is
  // at 800; if 700 is recorded, the archive starts at 100. Local header offsets are shifted by the
  // same amount.
  archive_offset_ = central_dir_pos - static_cast<size_t>(recorded_offset);
  central_dir_start_ = central_dir_cursor_ = central_dir;
  cursor_ = file_start_ + archive_offset_;
  error_message_[0] = '\0';
  return true;
}

const char* InputZipFile::GetError() {
  return error_message_[0] == '\0' ? nullptr : error_message_;
}

// The size of the whole file, with any bytes in front of the archive and any already released.
size_t InputZipFile::GetSize() { return mapped_file_->Length(); }

// Starts the walk over, which is possible only while the front is still mapped. An earlier error
// message is not cleared.
void InputZipFile::Reset() {
  if (discarded_bytes_ != 0) {
    SetError(
        "Cannot restart reading the archive: its front has already been "
        "released.\n");
    walk_blocked_ = true;
    return;
  }
  central_dir_cursor_ = central_dir_start_;
  cursor_ = file_start_ + archive_offset_;
  unread_from_ = nullptr;
}

// Replaces any earlier message; text too long for the buffer is cut off.
void InputZipFile::SetError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(error_message_, sizeof(error_message_), format, args);
  va_end(args);
}

bool InputZipFile::EnsureRemaining(size_t count, const char* state) {
  size_t offset = static_cast<size_t>(cursor_ - file_start_);
  size_t length = mapped_file_->Length();
  // Guards against wrapping should the cursor be past the end.
  size_t remaining = offset <= length ? length - offset : 0;
  if (remaining < count) {
    SetError(
        "Premature end of file (at offset %zd, state=%s); expected %zd more "
        "bytes but found %zd.\n",
        static_cast<ssize_t>(offset), state, static_cast<ssize_t>(count),
        static_cast<ssize_t>(remaining));
    return false;
  }
  return true;
}

// Takes the cursor as a parameter because ReadUnreadEntries() and CalculateOutputLength() walk the
// directory with cursors of their own. It must not be past the end of the file, or the subtraction
// would wrap.
bool InputZipFile::EnsureCentralDirRemaining(const uint8_t* cursor,
                                             size_t count, const char* state) {
  size_t offset = static_cast<size_t>(cursor - file_start_);
  size_t remaining = mapped_file_->Length() - offset;
  if (remaining < count) {
    SetError(
        "Premature end of central directory (at offset %zd, state=%s); "
        "expected %zd more bytes but found %zd.\n",
        static_cast<ssize_t>(offset), state, static_cast<ssize_t>(count),
        static_cast<ssize_t>(remaining));
    return false;
  }
  return true;
}

bool InputZipFile::ProcessCentralDirEntry(const uint8_t** cursor,
                                          uint32_t* compressed_size,
                                          uint32_t* uncompressed_size,
                                          char* filename, size_t filename_size,
                                          uint32_t* attributes,
                                          uint32_t* local_header_offset) {
  const uint8_t* p = *cursor;
  // Only the signature is asked for at first: an end record without a comment has 22 bytes, so
  // demanding the 46 of a header would turn the regular end of an archive into an error.
  if (!EnsureCentralDirRemaining(p, 4, "central_dir_signature")) return false;
  uint32_t signature = PeekU4le(p);
  // The records that may follow the last header. Returning false without a message is how callers
  // recognize the end.
  if (signature == kDigitalSignatureSignature ||
      signature == kEndOfCentralDirSignature ||
      signature == kZip64EndOfCentralDirSignature) {
    return false;
  }
  if (signature != kCentralFileHeaderSignature) {
    SetError("invalid central file header signature: 0x%x\n", signature);
    return false;
  }
  if (!EnsureCentralDirRemaining(p, kCentralDirHeaderSize,
                                 "central_dir_header")) {
    return false;
  }
  p += 4 + 16;  // signature; versions, flags, method, time, date, CRC-32
  *compressed_size = get_u4le(p);
  *uncompressed_size = get_u4le(p);
  uint16_t name_length = get_u2le(p);
  uint16_t extra_length = get_u2le(p);
  uint16_t comment_length = get_u2le(p);
  p += 4;  // disk number start, internal attributes
  *attributes = get_u4le(p);
  *local_header_offset = get_u4le(p);
  // The three lengths are added as size_t, and checked together before the name is copied or the
  // cursor moved past them.
  if (!EnsureCentralDirRemaining(
          p, size_t{name_length} + extra_length + comment_length,
          "central_dir_file_name")) {
    return false;
  }
  // filename_size must be at least 1. A longer name is cut to fit, so a 5000-byte name in a
  // 4096-byte buffer keeps 4095 bytes, while the cursor still advances by the full length.
  size_t copied =
      name_length < filename_size - 1 ? name_length : filename_size - 1;
  memcpy(filename, p, copied);
  filename[copied] = '\0';
  *cursor = p + name_length + extra_length + comment_length;
  return true;
}

bool InputZipFile::ProcessNext() {
  // Without this, a walk whose Reset() failed would carry on from the middle as if it had
  // restarted.
  if (walk_blocked_) return false;
  // Kept from before the cursor advances: it marks where unread entries begin, or where reading
  // them must stop.
  const uint8_t* central_entry = central_dir_cursor_;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint32_t local_header_offset = 0;
  if (!ProcessCentralDirEntry(&central_dir_cursor_, &compressed_size,
                              &uncompressed_size, entry_name_,
                              sizeof(entry_name_), &entry_attributes_,
                              &local_header_offset)) {
    return false;
  }
  // Asked from the central directory, before anything of the entry itself
  // is read: an entry nobody wants costs no page of the data area, so that a
  // scan for one small entry reads the central directory and that entry
  // only, however large the archive. Its local header is checked only if a
  // later entry must be found by reading on past it. An entry recorded at
  // offset 0 lies where the cursor is, which is known without reading
  // anything only while nothing has been read or passed over yet.
  const bool accepted = processor_->Accept(entry_name_, entry_attributes_);
  // Suppose two unwanted entries are both recorded at offset 0. The first is passed over and
  // remembered in unread_from_. For the second this is false, so the first is read to find where
  // the second starts, and then the second is skipped by reading it.
  const bool found_without_reading =
      local_header_offset != 0 ||
      (unread_from_ == nullptr && cursor_ == file_start_ + archive_offset_);
  if (!accepted && found_without_reading) {
    // Only the first of a run is noted; the reading later starts there and covers the ones after
    // it.
    if (unread_from_ == nullptr) unread_from_ = central_entry;
    return true;
  }
  if (local_header_offset == 0 && unread_from_ != nullptr &&
      !ReadUnreadEntries(central_entry)) {
    return false;
  }
  // An entry with a nonzero offset is reached by a direct jump, so the entries passed over before
  // it need no reading any more.
  unread_from_ = nullptr;
  return ReadEntry(compressed_size, uncompressed_size, local_header_offset,
                   accepted);
}

// Leaves cursor_ just behind the last unread entry, where an entry recorded at offset 0 is
// expected. The loop stops at `end`, the current entry's own record, which the caller reads
// itself.
bool InputZipFile::ReadUnreadEntries(const uint8_t* end) {
  // The current entry's name and attributes, while the skipped entries'
  // take their place for the reading and its messages.
  char name[sizeof(entry_name_)];
  memcpy(name, entry_name_, sizeof(name));
  const uint32_t attributes = entry_attributes_;
  bool ok = true;
  for (const uint8_t* p = unread_from_; ok && p < end;) {
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint32_t local_header_offset = 0;
    ok = ProcessCentralDirEntry(&p, &compressed_size, &uncompressed_size,
                                entry_name_, sizeof(entry_name_),
                                &entry_attributes_, &local_header_offset) &&
         ReadEntry(compressed_size, uncompressed_size, local_header_offset,
                   false);
  }
  // On failure the skipped entry's name stays in place; the walk step fails anyway and its message
  // is already formatted.
  if (ok) {
    memcpy(entry_name_, name, sizeof(name));
    entry_attributes_ = attributes;
  }
  unread_from_ = nullptr;
  return ok;
}

bool InputZipFile::ReadEntry(uint32_t compressed_size,
                             uint32_t uncompressed_size,
                             uint32_t local_header_offset, bool accepted) {
  // An offset of 0 means "read on at the cursor"; any other is counted from the start of the
  // archive proper, so with 100 bytes in front, offset 50 is position 150 in the file.
  size_t here = static_cast<size_t>(cursor_ - file_start_);
  size_t target = archive_offset_ + local_header_offset;
  if (local_header_offset != 0 && here != target) {
    size_t length = mapped_file_->Length();
    // These pages are unmapped and touching them would crash, so an archive whose entries lie far
    // out of directory order fails here once the front is gone.
    if (target < discarded_bytes_) {
      SetError(
          "local file header for file %s lies in the part of the archive "
          "already released (offset %zu)\n",
          entry_name_, target);
      return false;
    }
    if (target > length) {
      SetError(
          "Premature end of file (at offset %zd, state=signature); expected "
          "4 more bytes but found 0.\n",
          static_cast<ssize_t>(target));
      return false;
    }
    cursor_ = file_start_ + target;
  }

  if (!EnsureRemaining(4, "signature")) return false;
  if (get_u4le(cursor_) != kLocalFileHeaderSignature) {
    SetError("local file header signature for file %s not found\n",
             entry_name_);
    return false;
  }
  return ProcessLocalFileEntry(compressed_size, uncompressed_size, accepted);
}

// Expects cursor_ just behind the local header's signature; the 26 bytes checked first are the
// rest of its fixed part. On success cursor_ is behind the data and any data descriptor, where a
// following entry can be read.
bool InputZipFile::ProcessLocalFileEntry(uint32_t compressed_size,
                                         uint32_t uncompressed_size,
                                         bool accepted) {
  if (!EnsureRemaining(26, "extract_version")) return false;
  entry_version_ = get_u2le(cursor_);
  entry_flags_ = get_u2le(cursor_);
  // Allowed: deflate options (bits 1, 2), data descriptor (3), UTF-8 (11).
  if ((entry_flags_ & 0xf7f1) != 0) {
    SetError("Unsupported value (0x%04x) in general purpose bit flag.\n",
             entry_flags_);
    return false;
  }
  entry_method_ = get_u2le(cursor_);
  if (entry_method_ != 0 && entry_method_ != 8) {
    SetError("Unsupported compression method (%d).\n", entry_method_);
    return false;
  }
  cursor_ += 8;  // time, date, CRC-32
  entry_compressed_size_ = get_u4le(cursor_);
  entry_uncompressed_size_ = get_u4le(cursor_);
  entry_name_length_ = get_u2le(cursor_);
  entry_extra_length_ = get_u2le(cursor_);

  if (!EnsureRemaining(entry_name_length_, "file_name")) return false;
  entry_local_name_ = cursor_;
  cursor_ += entry_name_length_;
  if (!EnsureRemaining(entry_extra_length_, "extra_field")) return false;
  entry_extra_ = cursor_;
  cursor_ += entry_extra_length_;

  // Entries written with a data descriptor carry zero sizes here.
  if (entry_compressed_size_ == 0) {
    // SkipFile() and stored entries depend on this size to find the end of the data, so the
    // directory's value has to fill the gap.
    entry_compressed_size_ = compressed_size;
  } else if (entry_compressed_size_ != compressed_size) {
    SetError("central directory and file header inconsistent\n");
    return false;
  }
  if (entry_uncompressed_size_ == 0) {
    entry_uncompressed_size_ = uncompressed_size;
  } else if (entry_uncompressed_size_ != uncompressed_size) {
    SetError("central directory and file header inconsistent\n");
    return false;
  }

  bool deflated = entry_method_ == 8;
  bool ok = accepted ? ProcessFile(deflated) : SkipFile(deflated);
  if (!ok) return false;

  if ((entry_flags_ & 0x8) != 0) {
    if (!EnsureRemaining(4, "data_descriptor")) return false;
    // The descriptor's signature is optional. With it, CRC-32 and two sizes remain, 12 bytes;
    // without it, the 4 bytes just read were the CRC-32 and only the sizes remain, 8 bytes.
    size_t rest = get_u4le(cursor_) == kDataDescriptorSignature ? 12 : 8;
    if (!EnsureRemaining(rest, "data_descriptor")) return false;
    cursor_ += rest;
  }
  // Last, because the data handed to the processor may lie in the pages released here.
  MaybeDiscard();
  return true;
}

// Releases at most one step per call, and only bytes wholly behind cursor_. If one entry brings
// the cursor to 100 MiB, the first 32 MiB go now and the next 32 MiB after the following entry
// that is read.
void InputZipFile::MaybeDiscard() {
  size_t consumed = static_cast<size_t>(cursor_ - file_start_);
  size_t central_dir_pos =
      static_cast<size_t>(central_dir_start_ - file_start_);
  // The central directory must stay mapped: it is read to the end.
  if (consumed > discarded_bytes_ + kDiscardStep &&
      discarded_bytes_ + kDiscardStep <= central_dir_pos) {
    mapped_file_->Discard(kDiscardStep);
    discarded_bytes_ += kDiscardStep;
  }
}

// Hands the entry's data to the processor and moves cursor_ behind it. The pointer given to
// Process() is good only for that call: inflated data is freed right after it, and stored data
// lies in the mapping, which may be released.
bool InputZipFile::ProcessFile(bool deflated) {
  if (deflated) {
    size_t offset = static_cast<size_t>(cursor_ - file_start_);
    InflatedEntry* entry =
        decompressor_->UncompressFile(cursor_, mapped_file_->Length() - offset);
    if (entry == nullptr) {
      SetError("%s", decompressor_->GetError());
      return false;
    }
    // The sizes the decompressor reports replace those from the headers, and the cursor advances
    // by them.
    entry_compressed_size_ = entry->compressed_size;
    entry_uncompressed_size_ = entry->uncompressed_size;
    cursor_ += entry_compressed_size_;
    processor_->Process(entry_name_, entry_attributes_, entry->data,
                        entry->uncompressed_size);
    free(entry);
    return true;
  }
  if (entry_compressed_size_ != entry_uncompressed_size_) {
    SetError(
        "compressed size != uncompressed size, although the file is "
        "uncompressed.\n");
    return false;
  }
  if (!EnsureRemaining(entry_compressed_size_, "file_data")) return false;
  processor_->Process(entry_name_, entry_attributes_, cursor_,
                      entry_compressed_size_);
  cursor_ += entry_compressed_size_;
  return true;
}

// Nothing is inflated: the cursor jumps by the recorded compressed size, so skipping a large entry
// does not touch its data.
bool InputZipFile::SkipFile(bool deflated) {
  if (!deflated && entry_compressed_size_ != entry_uncompressed_size_) {
    SetError(
        "compressed size != uncompressed size, although the file is "
        "uncompressed.\n");
    return false;
  }
  if (!EnsureRemaining(entry_compressed_size_, "file_data")) return false;
  cursor_ += entry_compressed_size_;
  return true;
}

// Estimates the output size as the file length, minus the compressed size of each entry, plus the
// uncompressed size of each accepted one. For a file of 1000 bytes with an accepted entry of 300
// bytes that inflates to 500, and a rejected one of 200, that is 1000 - 300 + 500 - 200 = 1000. It
// walks with its own cursor, so ProcessNext() keeps its place, but Accept() is called again for
// each entry.
int64_t InputZipFile::CalculateOutputLength() {
  const uint8_t* cursor = central_dir_start_;
  int64_t total = static_cast<int64_t>(mapped_file_->Length());
  char name[sizeof(entry_name_)];
  bool had_error = GetError() != nullptr;
  for (;;) {
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint32_t attributes = 0;
    uint32_t offset = 0;
    if (!ProcessCentralDirEntry(&cursor, &compressed_size, &uncompressed_size,
                                name, sizeof(name), &attributes, &offset)) {
      break;
    }
    if (processor_->Accept(name, attributes)) total += uncompressed_size;
    total -= compressed_size;
  }
  // -1 only if this walk produced the error; a message left from before does not count as a
  // failure here.
  return !had_error && GetError() != nullptr ? -1 : total;
}

}  // namespace ziparchive
