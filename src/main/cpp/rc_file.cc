/*
 * Turns rc files into option lists, one list per command, and finds out which rc file is the
 * user's. The public Parse starts an import stack with its own file and hands over to the static
 * one, which calls itself at each import line and shares the file list, the option map and the
 * stack with that call. Options are appended in reading order, so those of an import stand between
 * the importer's options before and after it. The first error ends the whole parse. The path
 * functions only choose files and parse nothing; FindUserTamsorc needs parsed_startup_options_ to
 * be set, because the file name comes from it.
 */
#include "src/main/cpp/rc_file.h"

#include <stdio.h>

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/main/cpp/option_processor.h"
#include "src/main/cpp/tamso_util.h"
#include "src/main/cpp/tamso_util_system.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/cpp/workspace_layout.h"

namespace tamso {

using tamso_exit_code::COMMAND_LINE_ERROR;
using tamso_exit_code::ExitCode;
using tamso_exit_code::INTERNAL_ERROR;
using tamso_exit_code::SUCCESS;

namespace {

// Removes every backslash that ends a line, joining it with the next one.
void JoinContinuationLines(std::string* contents) {
  // Two passes, since a backslash before "\r\n" is not followed by "\n" directly. Nothing is put
  // in the gap: "--x=a\" followed by a line "b" becomes "--x=ab".
  tamso_util::Replace("\\\r\n", "", contents);
  tamso_util::Replace("\\\n", "", contents);
}

// Outermost file first, because imports are pushed at the back.
std::string FormatImportStack(const std::list<std::string>& import_stack) {
  std::string chain;
  for (const std::string& name : import_stack) {
    chain += "  " + name + "\n";
  }
  return chain;
}

}  // namespace

ExitCode OptionProcessor::RcFile::Parse(
    const std::string& workspace, const WorkspaceLayout* workspace_layout,
    std::vector<std::unique_ptr<RcFile>>* rc_files,
    std::map<std::string, std::vector<RcOption>>* rc_options,
    std::string* error) {
  // The file itself is the first entry, so that importing itself already counts as a loop.
  std::list<std::string> import_stack = {filename_};
  return Parse(workspace, filename_, index_, workspace_layout, rc_files,
               rc_options, &import_stack, error);
}

ExitCode OptionProcessor::RcFile::Parse(
    const std::string& workspace, const std::string& filename, int index,
    const WorkspaceLayout* workspace_layout,
    std::vector<std::unique_ptr<RcFile>>* rc_files,
    std::map<std::string, std::vector<RcOption>>* rc_options,
    std::list<std::string>* import_stack, std::string* error) {
  TAMSO_LOG_AT(INFO, "src/main/cpp/option_processor", 77)
      << "Parsing the RcFile " << filename;

  std::string contents;
  // An imported file that cannot be read also ends here, as an internal error rather than a
  // command line error.
  if (!tamso_util::ReadFile(filename, &contents, 0)) {
    tamso_util::StringPrintf(
        error, "Unexpected error reading .tamsorc file '%s'", filename.c_str());
    return INTERNAL_ERROR;
  }
  // Has to come before the split, which would part each backslash from its line end.
  JoinContinuationLines(&contents);

  std::vector<std::string> startup_words;
  for (std::string line : tamso_util::Split(contents, '\n')) {
    tamso_util::StripWhitespace(&line);
    if (line.empty()) {
      continue;
    }
    std::vector<std::string> words;
    tamso_util::Tokenize(line, '#', &words);
    // A line that is not blank can still yield no words, and words[0] is read next.
    if (words.empty()) {
      continue;
    }

    if (words[0] == "import") {
      // The size is tested first, so words[1] exists in the other tests. The "- 1" leaves the
      // prefix's terminating NUL out of the comparison. Only a path with the prefix is rewritten,
      // in place; any other is used as written.
      if (words.size() != 2 ||
          (words[1].compare(0, sizeof(WorkspaceLayout::WorkspacePrefix) - 1,
                            WorkspaceLayout::WorkspacePrefix) == 0 &&
           !workspace_layout->WorkspaceRelativizeRcFilePath(workspace,
                                                            &words[1]))) {
        tamso_util::StringPrintf(
            error,
            "Invalid import declaration in .tamsorc file '%s': '%s' (are you "
            "in your source checkout/WORKSPACE?)",
            filename.c_str(), line.c_str());
        return COMMAND_LINE_ERROR;
      }
      const std::string& import_path = words[1];
      // Only files still being parsed are on the stack, and names are compared as written.
      // Importing one file twice in a row is no loop: it is parsed twice and gets two entries.
      for (const std::string& open_file : *import_stack) {
        if (open_file == import_path) {
          *error = "Import loop detected:\n" + FormatImportStack(*import_stack);
          return COMMAND_LINE_ERROR;
        }
      }
      // Taken before the push, so the index equals the position: with two files in the list, the
      // import becomes number 2.
      const int import_index = static_cast<int>(rc_files->size());
      rc_files->push_back(std::make_unique<RcFile>(import_path, import_index));
      import_stack->push_back(import_path);
      const ExitCode result =
          Parse(workspace, import_path, import_index, workspace_layout,
                rc_files, rc_options, import_stack, error);
      if (result != SUCCESS) {
        return result;
      }
      // Without this, a later import of the same file by a sibling line would look like a loop.
      import_stack->pop_back();
      continue;
    }

    const std::string& command = words[0];
    // "build --a --b" adds two options under "build", both with this file's index; a command word
    // alone adds nothing.
    for (size_t i = 1; i < words.size(); ++i) {
      (*rc_options)[command].push_back(RcOption(index, words[i]));
      if (command == "startup") {
        startup_words.push_back(words[i]);
      }
    }
  }

  // Names only this file's own startup options. An import prints its line first, since its call
  // ends before this one.
  if (!startup_words.empty()) {
    std::string joined;
    tamso_util::JoinStrings(startup_words, ' ', &joined);
    fprintf(stderr, "INFO: Reading 'startup' options from %s: %s\n",
            filename.c_str(), joined.c_str());
  }
  return SUCCESS;
}

namespace internal {

std::vector<std::string> DedupeTamsorcPaths(
    const std::vector<std::string>& paths) {
  std::set<std::string> seen;
  std::vector<std::string> result;
  for (const std::string& path : paths) {
    // The canonical form serves only for comparing; an empty one drops the path.
    const std::string canonical = tamso_util::MakeCanonical(path.c_str());
    if (!canonical.empty() && seen.insert(canonical).second) {
      result.push_back(path);
    }
  }
  return result;
}

}  // namespace internal

ExitCode OptionProcessor::FindUserTamsorc(const char* cmd_line_rc_file,
                                          const std::string& workspace,
                                          std::string* user_rc_file,
                                          std::string* error) {
  // A product name "tamso" gives ".tamsorc".
  const std::string rc_name =
      "." + parsed_startup_options_->GetLowercaseProductName() + "rc";
  // An explicit file is final: when it cannot be read, the search does not fall back to the
  // workspace or the home directory.
  if (cmd_line_rc_file != nullptr) {
    const std::string path = MakeAbsolute(cmd_line_rc_file);
    if (!tamso_util::CanReadFile(path)) {
      tamso_util::StringPrintf(error, "Error: Unable to read %s file '%s'.",
                               rc_name.c_str(), path.c_str());
      return COMMAND_LINE_ERROR;
    }
    *user_rc_file = path;
    return SUCCESS;
  }

  const std::string workspace_rc = tamso_util::JoinPath(workspace, rc_name);
  if (tamso_util::CanReadFile(workspace_rc)) {
    *user_rc_file = workspace_rc;
    return SUCCESS;
  }
  const std::string home = GetHomeDir();
  // Without a home directory there is nothing left to try, and having no rc file is a success.
  if (!home.empty()) {
    const std::string home_rc = tamso_util::JoinPath(home, rc_name);
    if (tamso_util::CanReadFile(home_rc)) {
      *user_rc_file = home_rc;
      return SUCCESS;
    }
  }
  *user_rc_file = "";
  return SUCCESS;
}

}  // namespace tamso
