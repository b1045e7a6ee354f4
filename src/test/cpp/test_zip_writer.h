#ifndef VELTO_SRC_TEST_CPP_TEST_ZIP_WRITER_H_
#define VELTO_SRC_TEST_CPP_TEST_ZIP_WRITER_H_

#include <string>
#include <utility>
#include <vector>

namespace tamso {

// One entry of a test archive. A name ending in "/" is a directory entry.
struct TestZipEntry {
  std::string name;
  std::string content;
};

// Writes a stored (uncompressed) zip archive to `path`, entries in order;
// `prefix` bytes come first, as when an archive is appended to a program.
// Returns false if the file cannot be written.
bool WriteTestZip(const std::string& path,
                  const std::vector<TestZipEntry>& entries,
                  const std::string& prefix = "");

}  // namespace tamso

#endif  // VELTO_SRC_TEST_CPP_TEST_ZIP_WRITER_H_
