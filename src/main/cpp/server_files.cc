#include "src/main/cpp/server_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/cpp/util/unique_fd.h"

namespace tamso {

namespace {

bool IsTrustedFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

bool IsLoopbackAddress(const std::string& address) {
  return tamso_util::starts_with(address, "127.0.0.1:") ||
         tamso_util::starts_with(address, "[0:0:0:0:0:0:0:1]:") ||
         tamso_util::starts_with(address, "[::1]:");
}

}  // namespace

std::string ServerDir(const std::string& output_base) {
  return tamso_util::JoinPath(output_base, "server");
}

bool IsTrustedServerDirectory(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 022) == 0;
}

ServerFileStatus ReadServerFile(const std::string& server_dir,
                                const std::string& name, std::string* content,
                                int max_size) {
  // O_PATH: going through the directory needs no right to list it.
  const tamso_util::UniqueFd dir(
      open(server_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    // A link (ELOOP) or something other than a directory is not ours to
    // believe; a missing directory is just no server.
    return errno == ELOOP || errno == ENOTDIR ? SERVER_FILE_UNTRUSTED
                                              : SERVER_FILE_UNREADABLE;
  }
  if (!IsTrustedServerDirectory(dir.get())) {
    return SERVER_FILE_UNTRUSTED;
  }
  // Non-blocking, so that a FIFO put in the file's place cannot hold the
  // launcher up before fstat rejects it.
  const tamso_util::UniqueFd fd(
      openat(dir.get(), name.c_str(),
             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    return errno == ELOOP ? SERVER_FILE_UNTRUSTED : SERVER_FILE_UNREADABLE;
  }
  if (!IsTrustedFile(fd.get())) {
    return SERVER_FILE_UNTRUSTED;
  }
  std::string read;
  if (!tamso_util::ReadFrom(fd.get(), &read, max_size)) {
    return SERVER_FILE_UNREADABLE;
  }
  content->swap(read);
  return SERVER_FILE_OK;
}

bool ReadConnectionFiles(const std::string& server_dir,
                         ConnectionFiles* files) {
  return ReadServerFile(server_dir, kCommandPortFile, &files->address) ==
             SERVER_FILE_OK &&
         IsLoopbackAddress(files->address) &&
         ReadServerFile(server_dir, kRequestCookieFile,
                        &files->request_cookie) == SERVER_FILE_OK &&
         ReadServerFile(server_dir, kResponseCookieFile,
                        &files->response_cookie) == SERVER_FILE_OK;
}

}  // namespace tamso
