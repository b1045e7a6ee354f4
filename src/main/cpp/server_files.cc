#include "src/main/cpp/server_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/strings.h"

namespace tamso {

namespace {

// Closes `fd` without disturbing errno.
void CloseKeepingErrno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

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
  const int dir =
      open(server_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    // A link (ELOOP) or something other than a directory is not ours to
    // believe; a missing directory is just no server.
    return errno == ELOOP || errno == ENOTDIR ? SERVER_FILE_UNTRUSTED
                                              : SERVER_FILE_UNREADABLE;
  }
  if (!IsTrustedServerDirectory(dir)) {
    close(dir);
    return SERVER_FILE_UNTRUSTED;
  }
  // Non-blocking, so that a FIFO put in the file's place cannot hold the
  // launcher up before fstat rejects it.
  const int fd =
      openat(dir, name.c_str(),
             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const int open_errno = errno;
  close(dir);
  if (fd < 0) {
    errno = open_errno;
    return errno == ELOOP ? SERVER_FILE_UNTRUSTED : SERVER_FILE_UNREADABLE;
  }
  if (!IsTrustedFile(fd)) {
    close(fd);
    return SERVER_FILE_UNTRUSTED;
  }
  std::string read;
  const bool ok = tamso_util::ReadFrom(fd, &read, max_size);
  CloseKeepingErrno(fd);
  if (!ok) {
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
