// Fuzz target: the reader of the archive appended to the launcher, on
// arbitrary bytes, and the launcher's own visitor that reads the install key
// and the entry list.
//
// The input is the whole file the launcher would read (its seeds carry
// foreign bytes in front of the archive, as the launcher's executable does).
// Each input is walked three times: every entry accepted and read to its last
// byte, every entry refused, and by GetInstallKeyFileProcessor. The same input
// behind a foreign prefix must then give the same entries.

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "src/main/cpp/base_directories.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/fuzz/exit_trap.h"
#include "ziparchive/entry_name.h"
#include "ziparchive/zip.h"

namespace {

struct Entry {
  std::string name;
  uint32_t attributes;
  size_t size;
  uint32_t checksum;

  bool operator==(const Entry& other) const {
    return name == other.name && attributes == other.attributes &&
           size == other.size && checksum == other.checksum;
  }
};

struct Walk {
  bool opened = false;
  int result = 0;
  std::vector<Entry> entries;
};

// Accepts (or refuses) every entry and reads every byte handed to it, so that
// the sanitizers see a read past what the reader may give out.
class ReadingProcessor : public ziparchive::ZipExtractorProcessor {
 public:
  explicit ReadingProcessor(std::vector<Entry>* entries) : entries_(entries) {}

  void set_accept(bool accept) { accept_ = accept; }

  bool Accept(const char* filename, uint32_t /*attributes*/) override {
    FUZZ_CHECK(strlen(filename) < 4096);
    accepted_ = accept_ ? filename : "";
    return accept_;
  }

  void Process(const char* filename, uint32_t attributes, const uint8_t* data,
               size_t size) override {
    FUZZ_CHECK(accept_ && accepted_ == filename);
    FUZZ_CHECK(data != nullptr || size == 0);
    uint32_t checksum = 0;
    for (size_t i = 0; i < size; ++i) checksum = checksum * 31 + data[i];
    entries_->push_back({filename, attributes, size, checksum});
  }

 private:
  std::vector<Entry>* entries_;
  bool accept_ = true;
  std::string accepted_;
};

// The archive lives in a memory file, reached by path as the launcher reaches
// its own executable.
int archive_fd = -1;
std::string archive_path;

void SetArchive(const uint8_t* prefix, size_t prefix_size, const uint8_t* data,
                size_t size) {
  if (ftruncate(archive_fd, 0) != 0) velto_fuzz::Fail("ftruncate failed");
  if ((prefix_size > 0 && pwrite(archive_fd, prefix, prefix_size, 0) !=
                              static_cast<ssize_t>(prefix_size)) ||
      (size > 0 &&
       pwrite(archive_fd, data, size, static_cast<off_t>(prefix_size)) !=
           static_cast<ssize_t>(size))) {
    velto_fuzz::Fail("writing the archive failed");
  }
}

Walk WalkArchive() {
  Walk walk;
  ReadingProcessor processor(&walk.entries);
  std::unique_ptr<ziparchive::ZipExtractor> extractor(
      ziparchive::ZipExtractor::Create(archive_path.c_str(), &processor));
  if (extractor == nullptr) return walk;
  walk.opened = true;
  extractor->CalculateOutputLength();
  walk.result = extractor->ProcessAll();
  FUZZ_CHECK((walk.result == 0) == (extractor->GetError() == nullptr));

  std::vector<Entry> first_walk;
  first_walk.swap(walk.entries);
  extractor->Reset();
  processor.set_accept(false);
  extractor->ProcessAll();
  FUZZ_CHECK(walk.entries.empty());
  walk.entries.swap(first_walk);
  return walk;
}

// The launcher's visitor may end the process on a bad entry; that is its
// answer to a corrupt installation.
void ReadInstallKey(tamso::StartupOptions* options) {
  velto_fuzz::RunTrappingExit(
      [options] {
        tamso::GlobalVariables state(nullptr);
        state.options = options;
        tamso::globals = &state;
        struct ResetGlobals {
          ~ResetGlobals() { tamso::globals = nullptr; }
        } reset;
        tamso::GetInstallKeyFileProcessor processor(&state.install_md5);
        std::unique_ptr<ziparchive::ZipExtractor> extractor(
            ziparchive::ZipExtractor::Create(archive_path.c_str(), &processor));
        if (extractor == nullptr) return;
        extractor->ProcessAll();
        FUZZ_CHECK(state.install_md5.empty() || state.install_md5.size() == 32);
        for (const std::string& name : state.extracted_binaries) {
          FUZZ_CHECK(ziparchive::IsSafeArchiveEntryName(name));
        }
      },
      nullptr);
}

// Looks like the front of an executable and holds no zip signature.
std::vector<uint8_t> MakeForeignPrefix() {
  std::vector<uint8_t> prefix = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
  uint32_t state = 12345;
  while (prefix.size() < 777) {
    state = state * 1103515245 + 12345;
    prefix.push_back(static_cast<uint8_t>('A' + (state >> 16) % 26));
  }
  return prefix;
}

bool ContainsZip64Signature(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 4 <= size; ++i) {
    if (data[i] == 'P' && data[i + 1] == 'K' && data[i + 2] == 6 &&
        (data[i + 3] == 6 || data[i + 3] == 7)) {
      return true;
    }
  }
  return false;
}

void PutLe(std::vector<uint8_t>* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back((value >> (8 * i)) & 0xff);
}

void PutZeros(std::vector<uint8_t>* out, size_t count) {
  out->insert(out->end(), count, 0);
}

// A stored, empty entry: local header, central directory, end record.
std::vector<uint8_t> ArchiveWithOneEmptyEntry(const std::string& name) {
  std::vector<uint8_t> out;
  uint32_t name_length = static_cast<uint32_t>(name.size());
  PutLe(&out, 0x04034b50, 4);
  PutLe(&out, 20, 2);  // version needed
  PutZeros(&out, 20);  // flags, method, time, date, CRC-32, sizes
  PutLe(&out, name_length, 2);
  PutLe(&out, 0, 2);  // extra field length
  out.insert(out.end(), name.begin(), name.end());
  uint32_t central_dir_offset = static_cast<uint32_t>(out.size());
  PutLe(&out, 0x02014b50, 4);
  PutLe(&out, 20, 2);  // version made by
  PutLe(&out, 20, 2);  // version needed
  PutZeros(&out, 20);  // flags, method, time, date, CRC-32, sizes
  PutLe(&out, name_length, 2);
  PutZeros(&out, 16);  // extra, comment, disk, attributes, offset
  out.insert(out.end(), name.begin(), name.end());
  uint32_t central_dir_size =
      static_cast<uint32_t>(out.size()) - central_dir_offset;
  PutLe(&out, 0x06054b50, 4);
  PutLe(&out, 0, 4);  // disk numbers
  PutLe(&out, 1, 2);
  PutLe(&out, 1, 2);
  PutLe(&out, central_dir_size, 4);
  PutLe(&out, central_dir_offset, 4);
  PutLe(&out, 0, 2);  // comment length
  return out;
}

tamso::WorkspaceLayout* layout = nullptr;
tamso::StartupOptions* options = nullptr;
std::vector<uint8_t>* foreign_prefix = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  archive_fd = memfd_create("velto-fuzz-archive", MFD_CLOEXEC);
  if (archive_fd < 0) velto_fuzz::Fail("memfd_create failed");
  archive_path = "/proc/self/fd/" + std::to_string(archive_fd);
  layout = new tamso::WorkspaceLayout();
  options = new tamso::StartupOptions(layout);
  foreign_prefix = new std::vector<uint8_t>(MakeForeignPrefix());

  // Warm up the paths that end in exit(), before orphans are tracked.
  std::vector<uint8_t> unsafe = ArchiveWithOneEmptyEntry("../x");
  SetArchive(nullptr, 0, unsafe.data(), unsafe.size());
  ReadInstallKey(options);
  velto_fuzz::ReleaseOrphansOfExit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetArchive(nullptr, 0, data, size);
  Walk plain = WalkArchive();
  ReadInstallKey(options);

  // Where the archive starts is found, not assumed: a prefix changes
  // nothing but the offsets. Zip64 locators hold offsets from the start of
  // the file, so those inputs are left out of the comparison.
  if (!plain.opened || ContainsZip64Signature(data, size)) return 0;
  SetArchive(foreign_prefix->data(), foreign_prefix->size(), data, size);
  Walk prefixed = WalkArchive();
  FUZZ_CHECK(prefixed.opened);
  FUZZ_CHECK(prefixed.result == plain.result);
  FUZZ_CHECK(prefixed.entries == plain.entries);
  return 0;
}
