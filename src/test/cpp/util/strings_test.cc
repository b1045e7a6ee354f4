/*
 * Checks the string helpers, mostly through tables of inputs and expected results: splitting,
 * joining, editing in place, formatting and conversion. Output arguments often hold old content
 * before the call, which tells the functions that replace it from those that append. Calls
 * expected to end the process run in a child, whose exit code or signal and stderr text are
 * compared.
 */
#include "src/main/cpp/util/strings.h"

#include <signal.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/test/cpp/test_support/child_process.h"

namespace tamso_util {
namespace {

using tamso_test::ChildResult;
using tamso_test::RunInChild;
using Words = std::vector<std::string>;

// Quotes and backslashes are removed and touching pieces join, so a"b c"d gives the one word "ab
// cd". An unclosed quote runs to the end of the text, a lone final backslash vanishes, and an
// empty quoted word yields no word. The comment character also ends a word it touches, unless it
// is quoted or escaped.
TEST(TokenizeTest, QuotesEscapesAndComments) {
  struct Case {
    std::string text;
    Words words;
  } cases[] = {
      {"a \"b c\" 'd e'", {"a", "b c", "d e"}},
      {"  a\tb\r\nc  ", {"a", "b", "c"}},
      {"x#y", {"x"}},
      {"\"x#y\"", {"x#y"}},
      {"x\\#y z", {"x#y", "z"}},
      {"a\\ b", {"a b"}},
      {"\"\"", {}},
      {"'' a", {"a"}},
      {"'abc", {"abc"}},
      {"'abc def", {"abc def"}},
      {"a\\", {"a"}},
      {"#a b", {}},
      {"a   # b c", {"a"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"\"a\\\"b\" \\\\", {"a\"b", "\\"}},
      {std::string("a\0b", 3), {"a", "b"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // Must be gone afterwards, also for inputs that produce no words.
    Words words = {"stale"};
    Tokenize(c.text, '#', &words);
    EXPECT_EQ(c.words, words) << "text: " << c.text;
  }
}

TEST(SplitTest, SkipsEmptyFieldsAndAppends) {
  struct Case {
    std::string text;
    char delimiter;
    Words fields;
  } cases[] = {
      {"::a::b:", ':', {"a", "b"}},
      {"", ':', {}},
      {":::", ':', {}},
      {"a", ':', {"a"}},
      {"1.8.0_101", '.', {"1", "8", "0_101"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.fields, Split(c.text, c.delimiter)) << c.text;
  }
  // Unlike Tokenize, this function adds to what the vector holds.
  Words output = {"kept"};
  SplitStringUsing("x,y", ',', &output);
  EXPECT_EQ((Words{"kept", "x", "y"}), output);
}

// Here quotes and backslashes stay in the parts and serve just to protect the delimiter. A double
// quote inside single quotes is plain text, so the comma after the closing single quote splits
// again.
TEST(SplitQuotedStringUsingTest, KeepsQuotedAndEscapedDelimiters) {
  struct Case {
    std::string text;
    Words parts;
  } cases[] = {
      {"a,\"b,c\",d", {"a", "\"b,c\"", "d"}},
      {",,a,,b", {"a", "b"}},
      {"a\\,b,'c,\"d',e", {"a\\,b", "'c,\"d'", "e"}},
      {"\"open,quote", {"\"open,quote"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    Words parts = {"kept"};
    // The return value counts the parts added by this call, without the "kept" entry that was
    // there before.
    EXPECT_EQ(c.parts.size(), SplitQuotedStringUsing(c.text, ',', &parts))
        << c.text;
    parts.erase(parts.begin());
    EXPECT_EQ(c.parts, parts) << c.text;
  }
}

TEST(StringsTest, JoinReplaceStripAndCase) {
  std::string joined = "old";
  JoinStrings({"a", "b", "c"}, ',', &joined);
  EXPECT_EQ("a,b,c", joined);
  // An empty list leaves the output alone instead of clearing it, whereas a list with entries
  // replaces the old text.
  JoinStrings({}, ',', &joined);
  EXPECT_EQ("a,b,c", joined);
  JoinStrings({"solo"}, ',', &joined);
  EXPECT_EQ("solo", joined);

  std::string text = "aaa";
  // Inserted text is not searched again: three letters become six, where a rescan would find new
  // matches without end.
  Replace("a", "aa", &text);
  EXPECT_EQ("aaaaaa", text);
  text = "a.b.c";
  Replace(".", "", &text);
  EXPECT_EQ("abc", text);

  struct {
    std::string in, out;
  } strips[] = {
      {" \t \t ", ""}, {"\n a  b\r\v\f", "a  b"}, {"x", "x"}, {"", ""}};
  for (const auto& c : strips) {
    std::string s = c.in;
    StripWhitespace(&s);
    EXPECT_EQ(c.out, s);
  }

  std::string name = "Velto-ÄX_9";
  ToLower(&name);
  EXPECT_EQ("velto-Äx_9", name);  // bytes outside A-Z are untouched
}

TEST(StringsTest, PrefixesAndSuffixes) {
  EXPECT_TRUE(starts_with("--batch", "--"));
  EXPECT_TRUE(starts_with("x", ""));
  EXPECT_FALSE(starts_with("-", "--"));
  EXPECT_FALSE(starts_with("a--", "--"));
  EXPECT_TRUE(ends_with("velto.rc", ".rc"));
  EXPECT_FALSE(ends_with("rc", ".rc"));
  EXPECT_FALSE(ends_with(".rcx", ".rc"));
  EXPECT_TRUE(ends_with(std::wstring(L"wide"), std::wstring(L"de")));
  EXPECT_FALSE(ends_with(std::wstring(L"e"), std::wstring(L"de")));
}

TEST(StringsTest, EscapedControlCharactersKeepATextOnOneLine) {
  EXPECT_EQ("plain /a b/\xc3\xa9",
            EscapeControlCharacters("plain /a b/\xc3\xa9"));
  // The explicit length of 12 brings the final NUL into the string. The backslash is doubled, so
  // that a real one cannot be confused with the start of an escape.
  EXPECT_EQ(
      "a\\tb\\nc\\rd\\\\e\\x01\\x7f\\x00",
      EscapeControlCharacters(std::string("a\tb\nc\rd\\e\x01\x7f\0", 12)));
}

TEST(StringPrintfTest, ReplacesOutputWithAnyLength) {
  std::string out = "previous content";
  StringPrintf(&out, "%s=%d", "port", 8080);
  EXPECT_EQ("port=8080", out);
  // Makes a result of 10002 characters, which must come out uncut.
  const std::string big(10000, 'z');
  StringPrintf(&out, "<%s>", big.c_str());
  EXPECT_EQ("<" + big + ">", out);
  // The output must have length 1, so its size cannot come from a scan for the terminating NUL.
  StringPrintf(&out, "%c", '\0');
  EXPECT_EQ(std::string(1, '\0'), out);
}

TEST(ToStringTest, WritesLikeAStream) {
  EXPECT_EQ("-12", tamso::ToString(-12));
  // The expected text is 2^64 - 1, so this line assumes a 64-bit unsigned long.
  EXPECT_EQ("18446744073709551615", tamso::ToString(~0UL));
  EXPECT_EQ("1", tamso::ToString(true));
  EXPECT_EQ("0", tamso::ToString(false));
}

TEST(WideStringTest, RoundTripsAndDiesOnInvalidInput) {
  const std::unique_ptr<wchar_t[]> wide = CstringToWstring("abc");
  EXPECT_EQ(std::wstring(L"abc"), std::wstring(wide.get()));
  const std::unique_ptr<char[]> narrow = WstringToCstring(wide.get());
  EXPECT_STREQ("abc", narrow.get());

  // The default locale cannot represent U+00E9 as bytes.
  const ChildResult result = RunInChild([] { WstringToCstring(L"\u00e9"); });
  EXPECT_TRUE(result.exited);
  // Invalid input exits with a code of its own, unlike the failed checks elsewhere, which raise
  // SIGABRT.
  EXPECT_EQ(37, result.exit_code);
  // Position 0 makes this a prefix test; the rest of the message is left open.
  EXPECT_EQ(0u, result.err.find("UstringToVstring: invalid input \""))
      << result.err;
}

TEST(StringsTest, NullOutputIsAProgrammingError) {
  const ChildResult result = RunInChild([] { Tokenize("a", '#', nullptr); });
  EXPECT_TRUE(result.signaled);
  EXPECT_EQ(SIGABRT, result.signal);
  // Compares the file prefix without the line number, so the check may move within its source.
  EXPECT_EQ(0u, result.err.find("src/main/cpp/util/strings:")) << result.err;
  EXPECT_NE(std::string::npos, result.err.find("words")) << result.err;
}

}  // namespace
}  // namespace tamso_util
