// What the reader's tests share beyond the zip builder: a scratch directory
// and a processor that records what it is handed.

#ifndef VELTO_SRC_TEST_CPP_ZIPARCHIVE_ZIP_FIXTURE_H_
#define VELTO_SRC_TEST_CPP_ZIPARCHIVE_ZIP_FIXTURE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ziparchive/zip.h"

namespace ziparchive_test {

// A private directory for this test process, removed when it exits.
std::string TempDir();

// Writes `bytes` to a new file in TempDir().
std::string WriteTempFile(const std::string& name, const std::string& bytes);

// Records what the reader hands to it.
class Recorder : public ziparchive::ZipExtractorProcessor {
 public:
  struct Processed {
    std::string name;
    uint32_t attributes;
    std::string data;
  };

  explicit Recorder(bool accept_all = true) : accept_all_(accept_all) {}
  // Accepts the entries of these names only.
  explicit Recorder(std::vector<std::string> accepted)
      : accept_all_(false), accepted_(std::move(accepted)) {}

  bool Accept(const char* filename, uint32_t attributes) override;
  void Process(const char* filename, uint32_t attributes, const uint8_t* data,
               size_t size) override;

  std::vector<std::string> offered;
  std::vector<Processed> processed;

 private:
  bool accept_all_;
  std::vector<std::string> accepted_;
};

}  // namespace ziparchive_test

#endif  // VELTO_SRC_TEST_CPP_ZIPARCHIVE_ZIP_FIXTURE_H_
