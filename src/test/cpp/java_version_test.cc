/*
 * Checks how a Java version is found in text and compared with a minimum. Tables of literal input
 * drive the two parsers and the comparison, while the probe that runs a program and reads its
 * output is driven with small shell scripts in the test directory. In the parsers and the probe
 * alike, an empty string means that no version was found.
 */
#include "src/main/cpp/java_version.h"

#include <gtest/gtest.h>

#include <string>

#include "src/test/cpp/driver_test_env.h"

namespace tamso {
namespace {

TEST(JavaVersionTest, ReadJvmVersion) {
  struct Case {
    const char* output;
    const char* version;
  } cases[] = {
      {"openjdk version \"1.8.0_121\"\nOpenJDK Runtime Environment\n",
       "1.8.0_121"},
      {"Picked up X\njava version \"17.0.1\" 2021-10-19 LTS\n", "17.0.1"},
      // The first occurrence wins.
      {"version \"9\" then version \"11\"", "9"},
      // No closing quote: the rest of the text.
      {"openjdk version \"1.7.0", "1.7.0"},
      {"openjdk version 1.8.0", ""},
      {"", ""},
      {"version \"\"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadJvmVersion(c.output), c.version) << c.output;
  }
}

TEST(JavaVersionTest, ReadReleaseVersion) {
  struct Case {
    const char* release;
    const char* version;
  } cases[] = {
      {"JAVA_VERSION=\"17.0.15\"\nMODULES=\"java.base\"\n", "17.0.15"},
      {"IMPLEMENTOR=\"x\"\nJAVA_VERSION=\"21\"", "21"},
      // Only the key itself, at the start of a line, and a closed quote.
      {"JAVA_VERSION_DATE=\"2025-04-15\"\n", ""},
      {"X_JAVA_VERSION=\"9\"\n", ""},
      {"JAVA_VERSION=\"17\nMODULES=\"a\"\n", ""},
      {"JAVA_VERSION=17\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadReleaseVersion(c.release), c.version) << c.release;
  }
}

TEST(JavaVersionTest, CheckJavaVersionIsAtLeast) {
  struct Case {
    const char* version;
    const char* minimum;
    bool ok;
  } cases[] = {
      {"1.8.0_101", "1.8", true}, {"1.7.0_80", "1.8", false},
      {"1.8", "1.8.0", true},     {"1.8", "1.8.1", false},
      {"9", "1.8", true},         {"9-ea", "9", true},
      {"1.10", "1.9", true},  // numeric, not lexical
      {"1.9", "1.10", false},     {"17.0.1", "17.0.1", true},
      {"1.8", "1.8.0.0", true},   {"1.8", "1.8.0.1", false},
      {"x", "1", false},  // no digits counts as 0
      {"1.8", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckJavaVersionIsAtLeast(c.version, c.minimum), c.ok)
        << c.version << " vs " << c.minimum;
  }
}

class GetJvmVersionTest : public DriverTest {};

TEST_F(GetJvmVersionTest, ReadsWhatTheProgramPrintsOnStderr) {
  // The script prints nothing unless its first argument is -version, so reading 11.0.2 also shows
  // which argument the probe passes.
  Write("java",
        "#!/bin/sh\n[ \"$1\" = -version ] || exit 3\n"
        "echo 'openjdk version \"11.0.2\" 2019-01-15' >&2\n",
        0755);
  EXPECT_EQ(GetJvmVersion(Path("java")), "11.0.2");
  // A program that fails without a word gives an empty version instead of ending the process.
  Write("silent", "#!/bin/sh\nexit 1\n", 0755);
  EXPECT_EQ(GetJvmVersion(Path("silent")), "");
}

}  // namespace
}  // namespace tamso
