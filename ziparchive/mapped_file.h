// A read-only memory mapping of a whole file whose front can be given back to
// the system piece by piece.

#ifndef VELTO_ZIPARCHIVE_MAPPED_FILE_H_
#define VELTO_ZIPARCHIVE_MAPPED_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ziparchive {

struct MappedFileState;

class MappedInputFile {
 public:
  // Opens and maps `path`; check Opened() afterwards.
  explicit MappedInputFile(const char* path);
  // Unmaps what is still mapped and closes the descriptor if Close() was not
  // called.
  virtual ~MappedInputFile();

  MappedInputFile(const MappedInputFile&) = delete;
  MappedInputFile& operator=(const MappedInputFile&) = delete;

  bool Opened() const { return opened_; }
  // The text of the last failure, of this or any other instance: they all
  // format into one buffer.
  const char* Error() const { return error_; }
  const uint8_t* Buffer() const { return buffer_; }
  size_t Length() const { return length_; }

  // Unmaps the next `bytes` bytes at the front of what is still mapped.
  // `bytes` must be a multiple of the page size.
  void Discard(size_t bytes);

  // Closes the descriptor: 0 on success, -1 with Error() set.
  int Close();

 private:
  std::unique_ptr<MappedFileState> state_;
  const char* error_;
  bool opened_;
  const uint8_t* buffer_;
  size_t length_;
};

}  // namespace ziparchive

#endif  // VELTO_ZIPARCHIVE_MAPPED_FILE_H_
