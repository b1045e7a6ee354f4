#ifndef VELTO_SRC_TEST_CPP_TEST_SUPPORT_TERMINAL_H_
#define VELTO_SRC_TEST_CPP_TEST_SUPPORT_TERMINAL_H_

namespace tamso_test {

// Opens a fresh pseudo-terminal of `columns` columns and 24 rows, which
// does not become the controlling terminal; returns its terminal side, or -1.
// Its other side stays open and unread for the life of the process, so this
// is for a child that writes little to it; unless `master` is given, which
// then receives that side for the caller to read and close.
int OpenTerminal(int columns, int* master = nullptr);

}  // namespace tamso_test

#endif  // VELTO_SRC_TEST_CPP_TEST_SUPPORT_TERMINAL_H_
