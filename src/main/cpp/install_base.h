#ifndef VELTO_SRC_MAIN_CPP_INSTALL_BASE_H_
#define VELTO_SRC_MAIN_CPP_INSTALL_BASE_H_

#include <string>

#include "ziparchive/zip.h"

namespace tamso {

// The directory below the install base that holds the unpacked archive.
std::string GetEmbeddedBinariesRoot(const std::string& install_base);

// Makes sure the install base exists and is untouched, unpacking the
// embedded archive on first use; ends the process otherwise.
void ExtractData(const std::string& self_path);

// Unpacks every file of the archive below embedded_binaries, stamps it with
// a far-future mtime and makes all of it durable.
void ActuallyExtractData(const std::string& archive_path,
                         const std::string& embedded_binaries);

// Creates the extraction directory `tmp` (or takes over an empty one of
// that name) and returns a descriptor that holds its lock for as long as it
// stays open; while it is held, RemoveAbandonedExtractions leaves the
// directory alone. Dies when it cannot be created.
int CreateExtractionDirectory(const std::string& tmp);

// Removes every "<install base>.tmp.<pid>" beside the install base whose
// extraction lock nobody holds, that is whose launcher no longer runs.
void RemoveAbandonedExtractions(const std::string& install_base);

// Writes each file entry of the archive below a directory.
class ExtractTamsoZipProcessor : public ziparchive::ZipExtractorProcessor {
 public:
  explicit ExtractTamsoZipProcessor(const std::string& embedded_binaries)
      : embedded_binaries_(embedded_binaries) {}

  bool Accept(const char* filename, const unsigned int attr) override;
  void Process(const char* filename, const unsigned int attr,
               const unsigned char* data, const size_t size) override;

 private:
  const std::string embedded_binaries_;
};

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_INSTALL_BASE_H_
