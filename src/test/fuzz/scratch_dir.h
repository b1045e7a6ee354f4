// Files for the fuzz targets that read from disk.

#ifndef VELTO_SRC_TEST_FUZZ_SCRATCH_DIR_H_
#define VELTO_SRC_TEST_FUZZ_SCRATCH_DIR_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace velto_fuzz {

// Creates a private directory under $TMPDIR, else /dev/shm, else /tmp, that
// is removed with everything in it when the process exits normally. Aborts on
// failure.
std::string MakeScratchDir(const char* tag);

// Makes `dir` the current directory for one input, and the one the target
// started in again afterwards, so that paths given to the fuzzer or the
// replay driver keep their meaning.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::string& dir);
  ~ScopedCurrentDir();

  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;
};

// libFuzzer writes a crashing input relative to the current directory at the
// time of the crash, which may be a scratch directory removed at exit: unless
// the command line names a place, add -artifact_prefix=<starting directory>/.
// For LLVMFuzzerInitialize, which may change the flags.
void KeepArtifactsInStartingDir(int* argc, char*** argv);

// Writes `content` to `path`, replacing the file. Aborts on failure.
void WriteFileOrDie(const std::string& path, const std::string& content);

// Whether the input, read with quotes, backslashes and line breaks removed,
// names something under /dev, /proc or /sys. Reading such a file (a device
// without end, a FIFO, a terminal) says nothing about the parser and would
// hang the target, so such inputs are skipped.
bool MentionsSystemFiles(const uint8_t* data, size_t size);

}  // namespace velto_fuzz

#endif  // VELTO_SRC_TEST_FUZZ_SCRATCH_DIR_H_
