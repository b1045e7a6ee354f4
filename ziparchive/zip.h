// Reader for the zip archive appended to the launcher's executable.
//
// A caller hands a ZipExtractorProcessor to ZipExtractor::Create and calls
// ProcessAll(); every entry, in central-directory order, is offered to the
// processor's Accept() and, when accepted, its (inflated) bytes are handed to
// Process().

#ifndef VELTO_ZIPARCHIVE_ZIP_H_
#define VELTO_ZIPARCHIVE_ZIP_H_

#include <cstddef>
#include <cstdint>

namespace ziparchive {

// True iff the MS-DOS directory attribute (0x10) is set in the external
// attributes of an entry.
bool zipattr_is_dir(uint32_t attributes);

class ZipExtractorProcessor {
 public:
  virtual ~ZipExtractorProcessor() = default;

  // Whether the entry named `filename` (NUL-terminated, from the central
  // directory) should be passed to Process().
  virtual bool Accept(const char* filename, uint32_t attributes) = 0;

  // Receives the uncompressed contents of an accepted entry. `data` is valid
  // only during the call.
  virtual void Process(const char* filename, uint32_t attributes,
                       const uint8_t* data, size_t size) = 0;
};

class ZipExtractor {
 public:
  // Opens the archive at `archive_path` (which may have foreign data in front
  // of it). Returns an owning pointer, or null after printing the reason on
  // standard error; errno is EIO when no central directory was found.
  static ZipExtractor* Create(const char* archive_path,
                              ZipExtractorProcessor* processor);

  virtual ~ZipExtractor() = default;

  // The error text of the last failure, or null when there is none.
  virtual const char* GetError() = 0;

  // Processes the next entry; false at the end of the archive or on error.
  virtual bool ProcessNext() = 0;

  // Processes every remaining entry: 0 on success, -1 on error (see
  // GetError()).
  virtual int ProcessAll();

  // Starts again at the first entry.
  virtual void Reset() = 0;

  // The length of the archive file in bytes.
  virtual size_t GetSize() = 0;

  // The file length plus the uncompressed sizes of the entries the processor
  // accepts, minus the compressed sizes of all entries; -1 on error.
  virtual int64_t CalculateOutputLength() = 0;
};

}  // namespace ziparchive

#endif  // VELTO_ZIPARCHIVE_ZIP_H_
