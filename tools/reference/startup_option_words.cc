// velto-startup-option-words: prints every word the launcher accepts as a
// startup option, one per line as WORD<TAB>KIND, for the shell completions.
//
// KIND is "switch" (the word is complete as it is), "value" (the word ends in
// "=" and takes a value), "dir" or "file" (a value that names a directory or
// a file). The words come from the launcher's own registry of option names,
// and each switch form is offered only when the launcher's ProcessArg accepts
// it: --block_for_lock, say, is registered but refused.

#include <stdio.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/workspace_layout.h"

namespace {

// Unary options whose value is a path, and what it names.
const std::map<std::string, std::string>& PathOptions() {
  static const std::map<std::string, std::string> kinds = {
      {"output_base", "dir"},      {"install_base", "dir"},
      {"output_user_root", "dir"}, {"host_javabase", "dir"},
      {"veltorc", "file"},         {"tamsorc", "file"},
  };
  return kinds;
}

bool Accepted(const tamso::WorkspaceLayout& layout, const std::string& word) {
  tamso::StartupOptions options(&layout);
  bool is_space_separated = false;
  std::string error;
  return options.ProcessArg(word, "", "", &is_space_separated, &error) ==
         tamso_exit_code::SUCCESS;
}

}  // namespace

int main() {
  tamso::WorkspaceLayout layout;
  tamso::StartupOptions registry(&layout);
  std::vector<std::pair<std::string, std::string>> words;

  for (const std::string& name : registry.nullary_options) {
    for (const std::string& word : {"--" + name, "--no" + name}) {
      if (Accepted(layout, word)) words.emplace_back(word, "switch");
    }
  }
  std::set<std::string> unary(registry.unary_options.begin(),
                              registry.unary_options.end());
  for (const std::string& name : registry.unary_options) {
    auto path = PathOptions().find(name);
    words.emplace_back("--" + name + "=",
                       path == PathOptions().end() ? "value" : path->second);
  }
  // A path option the launcher no longer knows would complete a word that
  // it then refuses.
  for (const auto& [name, kind] : PathOptions()) {
    if (unary.count(name) == 0) {
      fprintf(stderr,
              "velto-startup-option-words: '%s' is not a startup option "
              "that takes a value\n",
              name.c_str());
      return 1;
    }
  }

  std::sort(words.begin(), words.end());
  for (const auto& [word, kind] : words) {
    printf("%s\t%s\n", word.c_str(), kind.c_str());
  }
  return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
