#ifndef VELTO_SRC_MAIN_CPP_INSTALL_BASE_H_
#define VELTO_SRC_MAIN_CPP_INSTALL_BASE_H_

#include <stdint.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

#include "ziparchive/zip.h"

namespace tamso {

// The directory below the install base that holds the unpacked archive.
std::string GetEmbeddedBinariesRoot(const std::string& install_base);

// Makes sure the install base exists and is untouched, unpacking the
// embedded archive on first use; ends the process otherwise. Holds a shared
// lock on the install base until the process ends, records its use (at most
// once a day) and prunes old install bases beside it then and after an
// extraction.
void ExtractData(const std::string& self_path);

// Unpacks every file of the archive below embedded_binaries, stamps it with
// a far-future mtime and makes all of it durable. Returns whether, once
// durable, every file it wrote is still there whole and stamped, in the
// directory that it created: a copy that someone removed while it was being
// written is never published.
bool ActuallyExtractData(const std::string& archive_path,
                         const std::string& embedded_binaries);

// The bytes that "Dirty" and "Writeback" of a /proc/meminfo text say are on
// their way to disk, or kPendingUnknown when either is missing or unreadable.
constexpr uint64_t kPendingUnknown = UINT64_MAX;
uint64_t PendingWriteback(const std::string& meminfo);

// Whether one syncfs makes a copy of `entries` files and directories durable
// sooner than an fsync of each: it flushes the device once instead of once
// per entry, but it also waits for the `others_pending` bytes that other
// programs have not written yet. Never when that amount is unknown.
bool SyncOnceIsCheaper(uint64_t others_pending, size_t entries);

// This machine's name as it appears in the names of its extraction copies:
// letters, digits, '-', '_' and '.'; anything else becomes '_'.
std::string ExtractionHostName();

// "<install base>.tmp.<host>.<pid>": the copy this launcher extracts into.
std::string ExtractionDirectory(const std::string& install_base);

// Creates the extraction directory `tmp` (or takes over an empty one of
// that name) and returns a descriptor that holds its lock for as long as it
// stays open; while it is held, no launcher on this machine removes the
// directory. Dies when it cannot be created.
int CreateExtractionDirectory(const std::string& tmp);

// A copy is abandoned when its launcher certainly no longer writes it:
// - "<key>.tmp.<this host>.<pid>": nobody holds its lock (where the file
//   system has no locks: no process <pid> runs here);
// - "<key>.tmp.<other host>.<pid>", whose lock this machine cannot see, and
//   "<key>.tmp.<pid>" of a release that named copies so (and may have held
//   no lock): nobody here holds its lock and it has not changed for a day.
// `suffix` is what follows "<key>.tmp.". Removes the copy at `path` if it is
// abandoned and returns whether it did.
bool RemoveIfAbandonedExtraction(const std::string& path,
                                 const std::string& suffix, time_t now);

// Removes every abandoned copy "<install base>.tmp.*" beside the install
// base. One listing of a small directory: cheap enough for every run.
void RemoveAbandonedExtractions(const std::string& install_base);

// Writes each file entry of the archive below a directory.
class ExtractTamsoZipProcessor : public ziparchive::ZipExtractorProcessor {
 public:
  explicit ExtractTamsoZipProcessor(const std::string& embedded_binaries)
      : embedded_binaries_(embedded_binaries) {}

  bool Accept(const char* filename, const unsigned int attr) override;
  void Process(const char* filename, const unsigned int attr,
               const unsigned char* data, const size_t size) override;

  // Every file written so far: its name in the archive and its size.
  const std::vector<std::pair<std::string, size_t>>& written() const {
    return written_;
  }
  // Whether the copy's directories vanished under a write (another host's
  // clean-up): the copy is then incomplete and is extracted again.
  bool vanished() const { return vanished_; }

 private:
  const std::string embedded_binaries_;
  std::vector<std::pair<std::string, size_t>> written_;
  bool vanished_ = false;
};

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_INSTALL_BASE_H_
