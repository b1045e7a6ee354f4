// The server directory and the files through which the server and the
// launcher meet: their one set of names, and the careful reading of the ones
// the server announces itself with ("command_port", the cookies,
// "server.pid.txt", "server.starttime"). Whoever can put a link or a file of
// their own there could steer the launcher to another port, make it send
// another file as the request cookie, or have it kill a process of their
// choosing, so these files are believed only when nobody else can have
// written them.

#ifndef VELTO_SRC_MAIN_CPP_SERVER_FILES_H_
#define VELTO_SRC_MAIN_CPP_SERVER_FILES_H_

#include <string>

namespace tamso {

// Written by the server once it can serve; the launcher only reads them.
inline constexpr char kCommandPortFile[] = "command_port";
inline constexpr char kRequestCookieFile[] = "request_cookie";
inline constexpr char kResponseCookieFile[] = "response_cookie";
// Written by the launcher when it starts a server.
inline constexpr char kServerPidFile[] = "server.pid.txt";
inline constexpr char kServerStartTimeFile[] = "server.starttime";
inline constexpr char kServerCmdlineFile[] = "cmdline";
// Why the launcher that wrote it started the server, and its pid.
inline constexpr char kServerRestartReasonFile[] = "restart_reason";
// Written by the server: whether it runs a command, since when, its pid.
inline constexpr char kServerActivityFile[] = "activity";
// The daemon's standard output and standard error.
inline constexpr char kJvmOutFile[] = "jvm.out";
// A Java runtime check that passed, kept for the next run.
inline constexpr char kJavaVerdictFile[] = "java.verdict";

// Not in the server directory but beside it, in the output base: the exit
// code the server asks for should a command's stream end without one.
inline constexpr char kCustomExitCodeFile[] = "exit_code_to_use_on_abrupt_exit";

// The server directory of `output_base`.
std::string ServerDir(const std::string& output_base);

enum ServerFileStatus {
  SERVER_FILE_OK = 0,
  // Missing or not readable; errno tells why.
  SERVER_FILE_UNREADABLE = 1,
  // Present, but the directory is not a real directory owned by the
  // effective user and writable by nobody else, or the file is not a
  // regular file owned by that user (a symbolic link, for one).
  SERVER_FILE_UNTRUSTED = 2,
};

// Whether `fd` (opened without following a link) is a directory owned by
// the effective user that nobody else may write to.
bool IsTrustedServerDirectory(int fd);

// Reads `name` in `server_dir` (at most `max_size` bytes when it is > 0)
// without following a symbolic link at either level. `content` is filled
// only with SERVER_FILE_OK.
ServerFileStatus ReadServerFile(const std::string& server_dir,
                                const std::string& name, std::string* content,
                                int max_size = 0);

// What a server announces itself with: where it listens and its cookies.
struct ConnectionFiles {
  std::string address;
  std::string request_cookie;
  std::string response_cookie;
};

// Reads the three connection files of `server_dir` as ReadServerFile does;
// false when one cannot be believed or the address is not on the loopback
// interface, where our server alone listens.
bool ReadConnectionFiles(const std::string& server_dir, ConnectionFiles* files);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_SERVER_FILES_H_
