/*
 * Checks that a faulty option row or option table is named by the exact text of the rule it
 * breaks. RowFault judges a row by itself; TableFault judges the rows together and against a list
 * of names meant for the server, and returns null for a good table. Both can be evaluated by the
 * compiler, so two of the checks fail the build rather than the run. Changing the wording of a
 * rule means changing it here too.
 */
#include "src/main/cpp/startup_option_table.h"

#include <gtest/gtest.h>

#include <string>

namespace tamso {
namespace option_table {
namespace {

// Help that satisfies the form rules, with a default and a sentence ending in a full stop, so that
// a row using it is refused for another reason.
constexpr Help kHelp{"default", "What it does."};

// An integer row without its message: --probe_int=x would end in a
// formatting error instead of a usage error. It must not compile.
constexpr Row kProbeInt = {"probe_int", UNARY, &Options::command_port, kPlain};
// string_view compares the characters; comparing the two pointers would not tell whether the texts
// agree.
static_assert(std::string_view(RowFault(kProbeInt)) ==
              "an integer option needs the message that refuses a bad value");

// The rows differ from a valid one in what the expected rule is about. Where a row could break
// several rules, the expected text also fixes which one is reported.
TEST(StartupOptionTableTest, EveryBrokenRuleOfARowIsNamed) {
  const struct {
    Row row;
    const char* rule;
  } cases[] = {
      {kProbeInt,
       "an integer option needs the message that refuses a bad value"},
      {{"--dashed", NULLARY, &Options::batch, kPlain, NOT_SENT, kHelp},
       "a name is given without its dashes"},
      {{"x", UNARY, &Options::host_jvm_profile, Range(0, 1, "m"), NOT_SENT,
        kHelp},
       "a range only on an integer option"},
      {{"x", NULLARY, &Options::command_port, Range(0, 1, "m"), NOT_SENT,
        kHelp},
       "a switch sets a bool, and only a switch does"},
      {{"x", UNARY, &Options::batch, kPlain, NOT_SENT, kHelp},
       "a switch sets a bool, and only a switch does"},
      {{"x", UNARY, &Options::host_jvm_args, kDir, NOT_SENT, kHelp},
       "a path only on an option that stores a string"},
      {{"x", NULLARY, &Options::batch, kDir, NOT_SENT, kHelp},
       "a path only on an option that stores a string"},
      {{"x", UNARY, &Options::host_jvm_profile, Once("m"), NOT_SENT, kHelp},
       "at most once only on an optional string, whose unset state tells"},
      {{"x", UNARY, &Options::host_jvm_profile, kOnlyNegative, NOT_SENT, kHelp},
       "a single form only on a switch"},
      {{"x", UNARY, {}, kPlain, WHEN_SET, kHelp},
       "only an option with a field can be sent to the server"},
      {{"x", UNARY, &Options::output_base, kDir, WHEN_OFF, kHelp},
       "--noN and --N=true|false only for a switch"},
      {{"x", NULLARY, &Options::batch, kPlain, RestartExempt(WHEN_SET), kHelp},
       "restart-exempt only for an option always sent as --N=value"},
      {{"x", NULLARY, &Options::batch, kPlain, RestartExempt(ALWAYS), kHelp},
       "restart-exempt only for an option always sent as --N=value"},
      {{"x", NULLARY, &Options::batch, kPlain},
       "every option has its help: a default and a description"},
      {{"x", NULLARY, &Options::batch, kPlain, NOT_SENT, {"d", "No stop"}},
       "help is a line of default and a sentence of description"},
      {{"x", UNARY, &Options::host_jvm_profile, kPlain, NOT_SENT, kHelp},
       "a value that is neither a number nor a path names itself in help"},
  };
  for (const auto& c : cases) {
    const char* fault = RowFault(c.row);
    // EXPECT_STREQ accepts a null pointer and counts it as different from a text, so a row wrongly
    // found good fails here without a crash.
    EXPECT_STREQ(fault, c.rule) << c.row.name;
  }
}

TEST(StartupOptionTableTest, EveryBrokenRuleOfTheTableIsNamed) {
  // The parts of the tables below: a switch the server is told of, one it is not told of, an alias
  // of the first, and an alias of "b", which has no row.
  constexpr Row kSwitch{"s", NULLARY, &Options::batch, kPlain, WHEN_SET, kHelp};
  constexpr Row kOwn{"o", NULLARY, &Options::watchfs, kPlain, NOT_SENT, kHelp};
  constexpr Row kAlias{"a", NULLARY, {}, kPlain, NOT_SENT, AliasOf("s")};
  constexpr Row kBadAlias{"a", NULLARY, {}, kPlain, NOT_SENT, AliasOf("b")};
  constexpr Row kTwice[] = {kSwitch, kOwn, kSwitch};
  constexpr Row kRows[] = {kSwitch, kOwn, kAlias};
  constexpr Row kBadAliasRows[] = {kSwitch, kBadAlias};
  constexpr const char* kGood[] = {"s"};
  constexpr const char* kUnknown[] = {"s", "probe"};
  constexpr const char* kNotSent[] = {"o"};
  constexpr const char* kRepeated[] = {"s", "s"};

  // The good table, checked at compile time. It shows that the faults below come from the one part
  // exchanged in them.
  static_assert(TableFault(kRows, kGood) == nullptr);
  EXPECT_STREQ(TableFault(kTwice, kGood), "a name has one row");
  EXPECT_STREQ(TableFault(kBadAliasRows, kGood),
               "an alias names an option of its kind that is no alias");
  EXPECT_STREQ(TableFault(kRows, kUnknown), "every kServerFlags name is a row");
  // "o" has a row, so the name is known, but the row says NOT_SENT and the server would never see
  // it.
  EXPECT_STREQ(TableFault(kRows, kNotSent),
               "a kServerFlags name is an option the server is told of");
  EXPECT_STREQ(TableFault(kRows, kRepeated), "a kServerFlags name comes once");
}

}  // namespace
}  // namespace option_table
}  // namespace tamso
