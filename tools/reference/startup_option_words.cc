// velto-startup-option-words: prints every word the launcher accepts as a
// startup option, one per line as WORD<TAB>KIND, for the shell completions.
//
// KIND is "switch" (the word is complete as it is), "value" (the word ends in
// "=" and takes a value), "dir" or "file" (a value that names a directory or
// a file). The words come from the launcher's option table, each switch in
// the forms its row accepts: --block_for_lock, say, is refused.

#include <stdio.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "src/main/cpp/startup_option_table.h"

namespace {

using tamso::option_table::DIR_VALUE;
using tamso::option_table::FILE_VALUE;
using tamso::option_table::kOptionTable;
using tamso::option_table::NULLARY;
using tamso::option_table::ONLY_NEGATIVE;
using tamso::option_table::ONLY_POSITIVE;
using tamso::option_table::Row;

std::vector<std::pair<std::string, std::string>> Words() {
  std::vector<std::pair<std::string, std::string>> words;
  for (const Row& row : kOptionTable) {
    const std::string name = row.name;
    const unsigned bits = row.flags.bits;
    if (row.kind == NULLARY) {
      if (!(bits & ONLY_NEGATIVE)) words.emplace_back("--" + name, "switch");
      if (!(bits & ONLY_POSITIVE)) words.emplace_back("--no" + name, "switch");
    } else {
      words.emplace_back("--" + name + "=", (bits & DIR_VALUE)    ? "dir"
                                            : (bits & FILE_VALUE) ? "file"
                                                                  : "value");
    }
  }
  std::sort(words.begin(), words.end());
  return words;
}

}  // namespace

int main() {
  for (const auto& [word, kind] : Words()) {
    printf("%s\t%s\n", word.c_str(), kind.c_str());
  }
  return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
