#include "src/main/cpp/install_base.h"

#include <errno.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/main/cpp/base_directories.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/tamso_util_platform.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "ziparchive/zip.h"

namespace tamso {

using tamso_exit_code::ENVIRONMENT_ERROR;
using tamso_exit_code::INTERNAL_ERROR;

std::string GetEmbeddedBinariesRoot(const std::string& install_base) {
  return tamso_util::JoinPath(install_base, "_embedded_binaries");
}

bool ExtractTamsoZipProcessor::Accept(const char* /*filename*/,
                                      const unsigned int attr) {
  return !ziparchive::zipattr_is_dir(attr);
}

void ExtractTamsoZipProcessor::Process(const char* filename,
                                       const unsigned int /*attr*/,
                                       const unsigned char* data,
                                       const size_t size) {
  if (!IsSafeArchiveEntryName(filename)) {
    tamso_util::die(ENVIRONMENT_ERROR,
                    "\nFailed to extract archive entry \"%s\": it is an "
                    "absolute path or contains \"..\"",
                    filename);
  }
  std::string path = tamso_util::JoinPath(embedded_binaries_, filename);
  if (!tamso_util::MakeDirectories(tamso_util::Dirname(path), 0777)) {
    tamso_util::pdie(INTERNAL_ERROR, "couldn't create '%s'", path.c_str());
  }
  if (!tamso_util::WriteFile(data, size, path, 0755)) {
    tamso_util::die(ENVIRONMENT_ERROR,
                    "\nFailed to write zipped file \"%s\": %s", path.c_str(),
                    tamso_util::GetLastErrorString().c_str());
  }
}

void ActuallyExtractData(const std::string& archive_path,
                         const std::string& embedded_binaries) {
  const char* product = globals->options->product_name.c_str();
  if (!tamso_util::MakeDirectories(embedded_binaries, 0777)) {
    tamso_util::pdie(INTERNAL_ERROR, "couldn't create '%s'",
                     embedded_binaries.c_str());
  }
  fprintf(stderr, "Extracting %s installation...\n", product);

  ExtractTamsoZipProcessor processor(embedded_binaries);
  std::unique_ptr<ziparchive::ZipExtractor> extractor(
      ziparchive::ZipExtractor::Create(archive_path.c_str(), &processor));
  if (extractor == nullptr) {
    tamso_util::die(ENVIRONMENT_ERROR, "\nFailed to open %s as a zip file: %s",
                    product, tamso_util::GetLastErrorString().c_str());
  }
  if (extractor->ProcessAll() < 0) {
    tamso_util::die(ENVIRONMENT_ERROR,
                    "\nFailed to extract %s as a zip file: %s", product,
                    extractor->GetError());
  }

  std::vector<std::string> files;
  tamso_util::GetAllFilesUnder(embedded_binaries, &files);
  std::unique_ptr<tamso_util::IFileMtime> mtime(tamso_util::CreateFileMtime());
  std::set<std::string> synced_dirs;
  for (const std::string& file : files) {
    if (!mtime->SetToDistantFuture(file)) {
      tamso_util::pdie(ENVIRONMENT_ERROR, "failed to set timestamp on '%s'",
                       file.c_str());
    }
    tamso_util::SyncFile(file);
    for (std::string dir = tamso_util::Dirname(file);
         dir != embedded_binaries && !dir.empty() && dir != "/" &&
         synced_dirs.insert(dir).second;
         dir = tamso_util::Dirname(dir)) {
      tamso_util::SyncFile(dir);
    }
  }
  tamso_util::SyncFile(embedded_binaries);
}

namespace {

void VerifyInstallBase(const std::string& install_base) {
  if (!tamso_util::IsDirectory(install_base)) {
    tamso_util::die(ENVIRONMENT_ERROR,
                    "Error: Install base directory '%s' could not be created. "
                    "It exists but is not a directory.",
                    install_base.c_str());
  }
  const std::string root = GetEmbeddedBinariesRoot(install_base);
  std::unique_ptr<tamso_util::IFileMtime> mtime(tamso_util::CreateFileMtime());
  for (const std::string& name : globals->extracted_binaries) {
    std::string path = tamso_util::JoinPath(root, name);
    if (tamso_util::IsDirectory(path)) continue;
    if (!tamso_util::CanReadFile(path)) {
      tamso_util::die(ENVIRONMENT_ERROR,
                      "Error: corrupt installation: file '%s' missing. Please "
                      "remove '%s' and try again.",
                      path.c_str(), install_base.c_str());
    }
    bool in_future = false;
    if (!mtime->GetIfInDistantFuture(path, &in_future)) {
      tamso_util::die(ENVIRONMENT_ERROR,
                      "Error: could not retrieve mtime of file '%s'. Please "
                      "remove '%s' and try again.",
                      path.c_str(), install_base.c_str());
    }
    if (!in_future) {
      tamso_util::die(ENVIRONMENT_ERROR,
                      "Error: corrupt installation: file '%s' modified.  "
                      "Please remove '%s' and try again.",
                      path.c_str(), install_base.c_str());
    }
  }
}

}  // namespace

void ExtractData(const std::string& self_path) {
  const std::string& install_base = globals->options->install_base;
  if (tamso_util::PathExists(install_base)) {
    VerifyInstallBase(install_base);
    return;
  }

  uint64_t start = GetMillisecondsMonotonic();
  // A private directory per launcher, renamed into place whole, so that a
  // concurrent launcher never sees a half-written install base.
  std::string tmp = install_base + ".tmp." + GetProcessIdAsString();
  ActuallyExtractData(self_path, GetEmbeddedBinariesRoot(tmp));
  globals->extract_data_time = GetMillisecondsMonotonic() - start;

  const int MAX_ATTEMPTS = 120;
  int rename_errno = 0;
  for (int failures = 0; failures < MAX_ATTEMPTS;) {
    tamso_util::RenameResult result =
        tamso_util::RenameDirectory(tmp, install_base);
    rename_errno = errno;
    switch (result) {
      case tamso_util::RENAME_OK:
      case tamso_util::RENAME_DIRECTORY_NOT_EMPTY:
        // Not empty: another launcher put a complete copy there first.
        return;
      case tamso_util::RENAME_FAILURE:
        ++failures;
        fprintf(stderr,
                "install base directory '%s' could not be renamed into place"
                "after %d second(s), trying again\r",
                tmp.c_str(), failures);
        sleep(1);
        break;
    }
  }
  errno = rename_errno;  // the rename's failure, not the sleep's
  tamso_util::pdie(
      ENVIRONMENT_ERROR,
      "install base directory '%s' could not be renamed into place",
      tmp.c_str());
}

}  // namespace tamso
