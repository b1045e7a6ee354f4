/*
 * Pins down how option words are matched and how paths are made absolute. The cases build up from
 * a plain prefix test, through matching one word, to searches over a whole argument vector, where
 * a bare "--" ends the search. In the lookups that return a pointer, null means no value was
 * found, while an empty string is a real value. A flag that is given a value ends the process, so
 * those cases run as death tests. The path cases change the working directory, which the whole
 * process shares, and put it back afterwards.
 */
#include "src/main/cpp/tamso_util.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/test/cpp/test_support/temp_dir.h"

namespace tamso {
namespace {

TEST(VarStrprefixTest, ReturnsRestOrNull) {
  const char* str = "--output_base=/x";
  // The prefix is 13 characters long, so the rest starts at the "=", which is kept. When the whole
  // string matches, the rest is empty and points at the terminator, which is not null.
  EXPECT_EQ(str + 13, tamso_util::var_strprefix(str, "--output_base"));
  EXPECT_EQ(str + strlen(str), tamso_util::var_strprefix(str, str));
  EXPECT_EQ(nullptr, tamso_util::var_strprefix(str, "--output_base=/xy"));
  EXPECT_EQ(nullptr, tamso_util::var_strprefix("--out", "--output"));
}

TEST(GetUnaryOptionTest, ValueForms) {
  const char* next = "v";
  // Two-word form: the very pointer that was passed in comes back.
  EXPECT_EQ(next, GetUnaryOption("--x", next, "--x"));
  EXPECT_EQ(nullptr, GetUnaryOption("--x", nullptr, "--x"));

  // Nothing after the "=" still counts as a value: the result is neither null nor the next word.
  const char* empty = GetUnaryOption("--x=", next, "--x");
  ASSERT_NE(nullptr, empty);
  EXPECT_STREQ("", empty);
  // The first "=" ends the name; later ones belong to the value.
  EXPECT_STREQ("a=b", GetUnaryOption("--x=a=b", next, "--x"));
  // A dash-word is as good a value as any other.
  EXPECT_STREQ("-Xmx1g", GetUnaryOption("--x", "-Xmx1g", "--x"));
}

TEST(GetUnaryOptionTest, LongerNamesAndOtherWordsDoNotMatch) {
  EXPECT_EQ(nullptr, GetUnaryOption("--xy=1", "v", "--x"));
  EXPECT_EQ(nullptr, GetUnaryOption("--xy", "v", "--x"));
  // After the shared prefix comes "_", neither "=" nor the end of the word, so this is a different
  // option.
  EXPECT_EQ(nullptr,
            GetUnaryOption("--output_base_dir=/o", "v", "--output_base"));
  EXPECT_EQ(nullptr, GetUnaryOption("-x=1", "v", "--x"));
  EXPECT_EQ(nullptr, GetUnaryOption("--X=1", "v", "--x"));
}

TEST(GetNullaryOptionTest, MatchesExactWordOnly) {
  EXPECT_TRUE(GetNullaryOption("--batch", "--batch"));
  EXPECT_FALSE(GetNullaryOption("--batch_cpu_scheduling", "--batch"));
  EXPECT_EQ(nullptr, GetUnaryOption("--batch_cpu_scheduling", "v", "--batch"));
  EXPECT_FALSE(GetNullaryOption("--nobatch", "--batch"));
  EXPECT_FALSE(GetNullaryOption("--bat", "--batch"));
}

TEST(GetNullaryOptionDeathTest, ValueIsFatal) {
  // The anchors require the message to be all that the child writes to stderr.
  EXPECT_EXIT(GetNullaryOption("--batch=yes", "--batch"),
              testing::ExitedWithCode(2),
              "^In argument '--batch=yes': option '--batch' does not take a "
              "value\\.\n$");
  // The key is taken literally: "--nobatch" is matched as a word of its own, not as a negated
  // "--batch".
  EXPECT_EXIT(GetNullaryOption("--nobatch=1", "--nobatch"),
              testing::ExitedWithCode(2),
              "^In argument '--nobatch=1': option '--nobatch' does not take a "
              "value\\.\n$");
  EXPECT_EXIT(GetNullaryOption("--batch=", "--batch"),
              testing::ExitedWithCode(2), "does not take a value");
}

TEST(SearchUnaryOptionTest, Cases) {
  struct Case {
    std::vector<std::string> args;
    const char* key;
    const char* expected;  // null: not found
  };
  // With a repeated option the first one wins, so "--b=1", "--b=2" gives "1". A longer name such
  // as "--bb=1" is passed over and the search goes on.
  const Case cases[] = {
      {{}, "--b", nullptr},
      {{"--a=1", "--", "--b=2"}, "--b", nullptr},
      {{"--b", "v"}, "--b", "v"},
      {{"--b"}, "--b", nullptr},
      {{"--b=1", "--b=2"}, "--b", "1"},
      {{"--a", "--b=2"}, "--b", "2"},
      {{"--bb=1", "--b="}, "--b", ""},
      // The last word is not compared with "--".
      {{"--", "--b=1"}, "--b", nullptr},
      {{"--a=1", "--b=2"}, "--a", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.key);
    const char* value = SearchUnaryOption(c.args, c.key);
    if (c.expected == nullptr) {
      EXPECT_EQ(nullptr, value);
    } else {
      // Stops here on null, since the string comparison below is only meant for a value that was
      // found.
      ASSERT_NE(nullptr, value);
      EXPECT_STREQ(c.expected, value);
    }
  }
  // The value points into the vector that was searched.
  const std::vector<std::string> args = {"--b", "v"};
  EXPECT_EQ(args[1].c_str(), SearchUnaryOption(args, "--b"));
}

TEST(SearchNullaryOptionTest, StopsAtDoubleDash) {
  EXPECT_TRUE(
      SearchNullaryOption({"--a", "--nomaster_veltorc"}, "--nomaster_veltorc"));
  EXPECT_FALSE(
      SearchNullaryOption({"--", "--nomaster_veltorc"}, "--nomaster_veltorc"));
  EXPECT_FALSE(SearchNullaryOption({"--master_veltorc"}, "--nomaster_veltorc"));
  EXPECT_FALSE(SearchNullaryOption({}, "--batch"));
}

TEST(SearchNullaryOptionDeathTest, ValueIsFatal) {
  EXPECT_EXIT(SearchNullaryOption({"--x", "--batch=1"}, "--batch"),
              testing::ExitedWithCode(2),
              "In argument '--batch=1': option '--batch' does not take");
}

TEST(IsArgTest, OptionWords) {
  // These three help spellings are excluded by exact match; "--help=x" and "-hh" below are
  // arguments like other dash-words.
  EXPECT_FALSE(IsArg("--help"));
  EXPECT_FALSE(IsArg("-help"));
  EXPECT_FALSE(IsArg("-h"));
  EXPECT_FALSE(IsArg("build"));
  EXPECT_FALSE(IsArg(""));
  EXPECT_TRUE(IsArg("-"));
  EXPECT_TRUE(IsArg("--"));
  EXPECT_TRUE(IsArg("--foo"));
  EXPECT_TRUE(IsArg("--help=x"));
  EXPECT_TRUE(IsArg("-hh"));
}

// Runs each test inside a fresh temporary directory. Member order matters: dir_ is initialised
// from tmp_, so tmp_ has to be declared first. TearDown runs before the members are destroyed, so
// the process has left the directory by the time tmp_ goes.
class MakeAbsoluteTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, getcwd(old_cwd_, sizeof(old_cwd_)));
    ASSERT_EQ(0, chdir(dir_.c_str()));
  }
  void TearDown() override { EXPECT_EQ(0, chdir(old_cwd_)); }

  char old_cwd_[PATH_MAX];
  tamso_test::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(MakeAbsoluteTest, JoinsRelativePathsOntoCwdOnly) {
  // An empty path stays empty instead of turning into the working directory.
  EXPECT_EQ("", MakeAbsolute(""));
  EXPECT_EQ("/a/b", MakeAbsolute("/a/b"));
  EXPECT_EQ(dir_ + "/a/b", MakeAbsolute("a/b"));
  // No normalisation, no link resolution.
  EXPECT_EQ(dir_ + "/../x", MakeAbsolute("../x"));
  EXPECT_EQ(dir_ + "/./x", MakeAbsolute("./x"));
}

}  // namespace
}  // namespace tamso
