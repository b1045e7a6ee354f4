/*
 * Maps a file read-only and lets its user unmap the front in steps while the rest stays readable.
 * The constructor leaves state_ null on failure, which the destructor, Discard() and Close() test
 * first. The buffer address and length stay fixed and only the count of discarded bytes grows, so
 * offsets from the start of the file remain valid.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "src/main/cpp/util/unique_fd.h"
#include "ziparchive/mapped_file.h"

namespace ziparchive {

struct MappedFileState {
  size_t discarded;
  // -1 once Close() has run, so that the destructor does not close it again.
  int fd;
};

namespace {

// The text of the last failure of any instance.
char errmsg[2048];

const char* SetErrmsg(const char* call) {
  snprintf(errmsg, sizeof(errmsg), "%s(): %s", call, strerror(errno));
  return errmsg;
}

}  // namespace

MappedInputFile::MappedInputFile(const char* path)
    : error_(nullptr), opened_(false), buffer_(nullptr), length_(0) {
  // Closed here on a failure, which the caller then reports.
  tamso_util::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    error_ = SetErrmsg("open");
    return;
  }
  off_t length = lseek(fd.get(), 0, SEEK_END);
  if (length < 0) {
    error_ = SetErrmsg("lseek");
    return;
  }
  // An empty file fails here, as mmap rejects a length of 0.
  void* mapping = mmap(nullptr, static_cast<size_t>(length), PROT_READ,
                       MAP_PRIVATE, fd.get(), 0);
  if (mapping == MAP_FAILED) {
    error_ = SetErrmsg("mmap");
    return;
  }
  state_ = std::make_unique<MappedFileState>(MappedFileState{0, fd.Release()});
  buffer_ = static_cast<const uint8_t*>(mapping);
  length_ = static_cast<size_t>(length);
  opened_ = true;
}

MappedInputFile::~MappedInputFile() {
  if (state_ != nullptr) {
    // Keep errno for callers that report a failure after deleting us.
    int saved_errno = errno;
    if (state_->discarded < length_) {
      munmap(const_cast<uint8_t*>(buffer_) + state_->discarded,
             length_ - state_->discarded);
    }
    if (state_->fd >= 0) {
      close(state_->fd);
    }
    errno = saved_errno;
  }
}

void MappedInputFile::Discard(size_t bytes) {
  // The difference cannot wrap, as discarded never exceeds length_. A request that is too large is
  // ignored whole.
  if (state_ == nullptr || bytes > length_ - state_->discarded) {
    return;
  }
  munmap(const_cast<uint8_t*>(buffer_) + state_->discarded, bytes);
  state_->discarded += bytes;
}

int MappedInputFile::Close() {
  if (state_ == nullptr || state_->fd < 0) {
    return 0;
  }
  int fd = state_->fd;
  // Cleared before close(), so that a failed close is not repeated on a reused number.
  state_->fd = -1;
  if (close(fd) < 0) {
    error_ = SetErrmsg("close");
    return -1;
  }
  return 0;
}

}  // namespace ziparchive
