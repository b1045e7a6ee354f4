/*
 * Puts test files into one scratch directory per process and copies the names and bytes a reader
 * hands over, so that a test can still compare them once the reader is gone.
 */
#include "src/test/cpp/ziparchive/zip_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "src/test/cpp/test_support/temp_dir.h"

namespace ziparchive_test {

std::string TempDir() {
  // Destroyed, and so removed, when the process exits.
  static const tamso_test::TempDir dir;
  return dir.path();
}

std::string WriteTempFile(const std::string& name, const std::string& bytes) {
  const std::string path = TempDir() + "/" + name;
  EXPECT_TRUE(tamso_test::WriteFile(path, bytes)) << path;
  return path;
}

bool Recorder::Accept(const char* filename, uint32_t) {
  offered.push_back(filename);
  return accept_all_ || std::find(accepted_.begin(), accepted_.end(),
                                  filename) != accepted_.end();
}

void Recorder::Process(const char* filename, uint32_t attributes,
                       const uint8_t* data, size_t size) {
  // Building the string from pointer and size keeps zero bytes inside binary data.
  processed.push_back({filename, attributes,
                       std::string(reinterpret_cast<const char*>(data), size)});
}

}  // namespace ziparchive_test
