// velto-packager: appends the install archive to a bare launcher executable.
//
//   velto-packager --launcher BARE --output OUT ENTRY...
//
// ENTRY is NAME=FILE or PREFIX/=DIR; the first must be the server's jar, which
// becomes the archive's first entry. The entry "install_base_key" is added
// last. OUT is written atomically, mode 0755.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/packager/entries.h"
#include "tools/packager/install_key.h"
#include "tools/packager/zip_writer.h"
#include "ziparchive/entry_name.h"

namespace {

const char kUsage[] =
    "Usage: velto-packager --launcher BARE --output OUT JAR_NAME=JAR "
    "[NAME=FILE | PREFIX/=DIR]...\n";

// Returns 1 for main to pass on; unknown options and missing arguments exit with 2 instead.
int Fail(const std::string& message) {
  fprintf(stderr, "velto-packager: %s\n", message.c_str());
  return 1;
}

// Reads the whole file into memory, replacing `content`. The mode is taken from the open
// descriptor, so it belongs to the same file as the bytes.
bool ReadFile(const std::string& path, std::string* content, mode_t* mode,
              std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open '" + path + "': " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = "cannot stat '" + path + "': " + strerror(errno);
    close(fd);
    return false;
  }
  *mode = st.st_mode;
  content->clear();
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read '" + path + "': " + strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    content->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Writes the launcher, then the archive, to `tmp`. On failure the partial file stays behind, and
// main removes it.
bool WritePackage(const std::string& launcher_path, const std::string& tmp,
                  const std::vector<velto_packager::PackageEntry>& entries,
                  std::string* error) {
  std::string launcher;
  mode_t launcher_mode = 0;
  if (!ReadFile(launcher_path, &launcher, &launcher_mode, error)) return false;

  // The umask can reduce the mode given to open, and an existing file keeps its own, so fchmod
  // sets it outright.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0 || fchmod(fd, 0755) != 0) {
    *error = "cannot create '" + tmp + "': " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  FILE* out = fdopen(fd, "wb");
  if (out == nullptr) {
    *error = "cannot create '" + tmp + "': " + strerror(errno);
    close(fd);
    return false;
  }
  bool ok = fwrite(launcher.data(), 1, launcher.size(), out) == launcher.size();
  if (!ok) *error = std::string("write failed: ") + strerror(errno);

  // Starting at the launcher's size makes offsets count from the start of the file: behind a
  // launcher of 1000 bytes, the first entry is recorded at 1000.
  velto_packager::ZipWriter writer(out, launcher.size());
  velto_packager::InstallKey key;
  std::string content;
  for (size_t i = 0; ok && i < entries.size(); ++i) {
    mode_t mode = 0;
    // The mask drops the file type and special bits, so 0100755 is recorded as 0755. The key takes
    // in the name and content, not the mode.
    ok = ReadFile(entries[i].source, &content, &mode, error) &&
         writer.Add(entries[i].name, content, mode & 0777, error);
    if (ok) key.AddEntry(entries[i].name, content);
  }
  // The key is finished only after the last entry has been added, and its own entry is not part of
  // the digest.
  ok = ok &&
       writer.Add(ziparchive::kInstallKeyEntry, key.Finish(), 0644, error) &&
       writer.Finish(error);
  // fflush hands the buffered bytes to the kernel before fsync forces them to disk, so the data is
  // there before main renames the file. Both run after an earlier failure too, whose message is
  // then kept.
  if (fflush(out) != 0 || fsync(fileno(out)) != 0) {
    if (ok) *error = std::string("write failed: ") + strerror(errno);
    ok = false;
  }
  // fclose stands first in the condition so that the stream is closed even when `ok` is already
  // false.
  if (fclose(out) != 0 && ok) {
    *error = std::string("write failed: ") + strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string launcher;
  std::string output;
  std::vector<std::string> entry_args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option given last, without its value, falls through to the unknown option branch below.
    if ((arg == "--launcher" || arg == "--output") && i + 1 < argc) {
      (arg == "--launcher" ? launcher : output) = argv[++i];
    } else if (arg.rfind("--launcher=", 0) == 0) {
      launcher = arg.substr(strlen("--launcher="));
    } else if (arg.rfind("--output=", 0) == 0) {
      output = arg.substr(strlen("--output="));
    } else if (arg.rfind("--", 0) == 0) {
      fprintf(stderr, "velto-packager: unknown option '%s'\n%s", arg.c_str(),
              kUsage);
      return 2;
    } else {
      entry_args.push_back(arg);
    }
  }
  if (launcher.empty() || output.empty() || entry_args.empty()) {
    fputs(kUsage, stderr);
    return 2;
  }
  // ExpandEntries would take a directory such as "lib/=out" here, but then the first entry would
  // be whatever sorts first below it.
  if (entry_args[0].find('=') == std::string::npos ||
      entry_args[0].back() == '/' ||
      entry_args[0].substr(0, entry_args[0].find('=')).back() == '/') {
    return Fail("the first entry must be the server's jar, given as NAME=FILE");
  }

  std::vector<velto_packager::PackageEntry> entries;
  std::string error;
  if (!velto_packager::ExpandEntries(entry_args, ziparchive::kInstallKeyEntry,
                                     &entries, &error)) {
    return Fail(error);
  }

  // The temporary file lies beside the output, which keeps the rename within one directory, and
  // the process id separates concurrent runs.
  std::string tmp = output + ".tmp." + std::to_string(getpid());
  if (!WritePackage(launcher, tmp, entries, &error)) {
    unlink(tmp.c_str());
    return Fail(error);
  }
  // Replaces an existing output in one step; until then the old file is untouched.
  if (rename(tmp.c_str(), output.c_str()) != 0) {
    error =
        "cannot rename '" + tmp + "' to '" + output + "': " + strerror(errno);
    unlink(tmp.c_str());
    return Fail(error);
  }
  return 0;
}
