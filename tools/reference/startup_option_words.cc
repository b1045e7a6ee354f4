// velto-startup-option-words: what the launcher's option table says, for
// those who cannot read it themselves.
//
//   velto-startup-option-words
//       every word the launcher accepts as a startup option, one per line as
//       WORD<TAB>KIND<TAB>DESCRIPTION, for the shell completions. KIND is
//       "switch" (the word is complete as it is), "value" (the word ends in
//       "=" and takes a value), "dir" or "file" (a value that names a
//       directory or a file). Each switch comes in the forms its row accepts:
//       --block_for_lock, say, is refused. DESCRIPTION is the row's help, and
//       empty for an alias, which is kept for compatibility only.
//   velto-startup-option-words --sent
//       WORD<TAB>KIND for the options that the server is told of only.
//   velto-startup-option-words --help-entries
//       the entries of "help startup_options", one per line as
//       SYNTAX<TAB>DEFAULT<TAB>DESCRIPTION, in the order of the help.
//   velto-startup-option-words --java FILE
//       writes the Java server's StartupOptionTable: the flags the launcher
//       sends it and the help entries.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "src/main/cpp/startup_option_table.h"

namespace {

namespace table = tamso::option_table;
using table::kOptionTable;
using table::Row;

struct Word {
  std::string word;
  std::string kind;
  const Row* row;

  bool operator<(const Word& other) const { return word < other.word; }
};

std::vector<Word> Words(bool sent_only) {
  std::vector<Word> words;
  for (const Row& row : kOptionTable) {
    if (sent_only && row.server.form == table::NOT_SENT) continue;
    const std::string name = row.name;
    const unsigned bits = row.flags.bits;
    if (row.kind == table::NULLARY) {
      if (!(bits & table::ONLY_NEGATIVE)) {
        words.push_back({"--" + name, "switch", &row});
      }
      if (!(bits & table::ONLY_POSITIVE)) {
        words.push_back({"--no" + name, "switch", &row});
      }
    } else {
      words.push_back({"--" + name + "=",
                       (bits & table::DIR_VALUE)    ? "dir"
                       : (bits & table::FILE_VALUE) ? "file"
                                                    : "value",
                       &row});
    }
  }
  std::sort(words.begin(), words.end());
  return words;
}

struct HelpEntry {
  std::string syntax;
  std::string default_value;
  std::string description;
};

std::string ValueName(const Row& row) {
  if (row.flags.bits & table::DIR_VALUE) return "dir";
  if (row.flags.bits & table::FILE_VALUE) return "file";
  if (table::TypeOf(row) == table::INT) {
    if (row.flags.min == std::numeric_limits<int>::min() ||
        row.flags.max == std::numeric_limits<int>::max()) {
      return "n";
    }
    return std::to_string(row.flags.min) + ".." + std::to_string(row.flags.max);
  }
  return row.help.value_name;
}

std::string Syntax(const Row& row) {
  const std::string name = row.name;
  if (row.kind == table::UNARY)
    return "--" + name + "=<" + ValueName(row) + ">";
  if (row.flags.bits & table::ONLY_NEGATIVE) return "--no" + name;
  if (row.flags.bits & table::ONLY_POSITIVE) return "--" + name;
  return "--[no]" + name;
}

// One entry per option that is no alias, in name order; its aliases are
// named before the description's full stop.
std::vector<HelpEntry> HelpEntries() {
  std::vector<const Row*> rows;
  for (const Row& row : kOptionTable) {
    if (row.help.alias_of == nullptr) rows.push_back(&row);
  }
  std::sort(rows.begin(), rows.end(), [](const Row* a, const Row* b) {
    return strcmp(a->name, b->name) < 0;
  });
  std::vector<HelpEntry> entries;
  for (const Row* row : rows) {
    std::string aliases;
    for (const Row& other : kOptionTable) {
      if (other.help.alias_of != nullptr &&
          strcmp(other.help.alias_of, row->name) == 0) {
        aliases +=
            (aliases.empty() ? " (alias: " : ", ") + std::string(other.name);
      }
    }
    std::string description = row->help.description;
    if (!aliases.empty()) {
      // Descriptions end in a full stop: the table's check says so.
      description.insert(description.size() - 1, aliases + ")");
    }
    entries.push_back({Syntax(*row), row->help.default_value, description});
  }
  return entries;
}

// The flags the server is sent for the options, without dashes: those with
// "=value" and the switches, each in the forms that are sent.
void ServerWords(std::vector<std::string>* valued,
                 std::vector<std::string>* switches) {
  for (const Row& row : kOptionTable) {
    const std::string name = row.name;
    const bool is_switch = table::TypeOf(row) == table::BOOL;
    switch (row.server.form) {
      case table::NOT_SENT:
        break;
      case table::ALWAYS:
        if (is_switch) {
          switches->push_back(name);
          switches->push_back("no" + name);
        } else {
          valued->push_back(name);
        }
        break;
      case table::WHEN_SET:
        (is_switch ? switches : valued)->push_back(name);
        break;
      case table::WHEN_OFF:
        switches->push_back("no" + name);
        break;
      case table::AS_BOOL_VALUE:
        valued->push_back(name);
        break;
    }
  }
}

std::string JavaString(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string JavaSet(const std::vector<std::string>& names) {
  std::string set = "Set.of(";
  for (size_t i = 0; i < names.size(); ++i) {
    set += (i == 0 ? "\n          " : ",\n          ") + JavaString(names[i]);
  }
  return set + ")";
}

std::string JavaSource() {
  std::vector<std::string> valued;
  std::vector<std::string> switches;
  ServerWords(&valued, &switches);
  std::string help;
  for (const HelpEntry& entry : HelpEntries()) {
    help += std::string(help.empty() ? "\n" : ",\n") +
            "          List.of(\n              " + JavaString(entry.syntax) +
            ",\n              " + JavaString(entry.default_value) +
            ",\n              " + JavaString(entry.description) + ")";
  }
  return "// Written by velto-startup-option-words from the launcher's option "
         "table\n"
         "// (src/main/cpp/startup_option_table.h): change the table, not "
         "this file.\n"
         "package com.strovan.velto.server;\n"
         "\n"
         "import java.util.List;\n"
         "import java.util.Set;\n"
         "\n"
         "/** The launcher's startup options, as far as the server needs to "
         "know them. */\n"
         "final class StartupOptionTable {\n"
         "  /** Options the launcher sends as --NAME=VALUE. */\n"
         "  static final Set<String> VALUED =\n"
         "      " +
         JavaSet(valued) +
         ";\n"
         "\n"
         "  /** Switches the launcher sends, each in the forms it sends. */\n"
         "  static final Set<String> SWITCHES =\n"
         "      " +
         JavaSet(switches) +
         ";\n"
         "\n"
         "  /** The entries of \"help startup_options\": syntax, default, "
         "description. */\n"
         "  static final List<List<String>> HELP =\n"
         "      List.of(" +
         help +
         ");\n"
         "\n"
         "  private StartupOptionTable() {}\n"
         "}\n";
}

// Replaces `path` whole: a build never sees half a file.
bool WriteWhole(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".tmp";
  FILE* file = fopen(temporary.c_str(), "w");
  if (file == nullptr) return false;
  const bool written =
      fwrite(content.data(), 1, content.size(), file) == content.size();
  if (fclose(file) != 0 || !written) return false;
  return rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 1) {
    for (const Word& word : Words(false)) {
      const char* description = word.row->help.alias_of == nullptr
                                    ? word.row->help.description
                                    : "";
      printf("%s\t%s\t%s\n", word.word.c_str(), word.kind.c_str(),
             description);
    }
  } else if (argc == 2 && mode == "--sent") {
    for (const Word& word : Words(true)) {
      printf("%s\t%s\n", word.word.c_str(), word.kind.c_str());
    }
  } else if (argc == 2 && mode == "--help-entries") {
    for (const HelpEntry& entry : HelpEntries()) {
      printf("%s\t%s\t%s\n", entry.syntax.c_str(), entry.default_value.c_str(),
             entry.description.c_str());
    }
  } else if (argc == 3 && mode == "--java") {
    if (!WriteWhole(argv[2], JavaSource())) {
      perror(argv[2]);
      return 1;
    }
  } else {
    fprintf(stderr,
            "usage: velto-startup-option-words [--sent | --help-entries | "
            "--java FILE]\n");
    return 2;
  }
  return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
