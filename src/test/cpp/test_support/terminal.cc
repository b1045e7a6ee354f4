/*
 * Opens a pseudo-terminal pair for tests; the terminal side can be opened only after grantpt() and
 * unlockpt(), and each failure closes what was opened before it.
 */
#include "src/test/cpp/test_support/terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace tamso_test {

int OpenTerminal(int columns, int* master_out) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return -1;
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    close(master);
    return -1;
  }
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) {
    close(master);
    return -1;
  }
  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  if (ioctl(terminal, TIOCSWINSZ, &size) != 0) {
    close(terminal);
    close(master);
    return -1;
  }
  // Without a taker the master is left open: closing it would hang up the terminal side.
  if (master_out != nullptr) *master_out = master;
  return terminal;
}

}  // namespace tamso_test
