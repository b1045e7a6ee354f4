/*
 * Runs the packager as a child process on a small tree of files and checks the launcher with its
 * appended archive that comes out. A test usually calls Package, then reads the result back with
 * ReadEntries or KeyOf; raw bytes, the unzip tool and running the output give independent checks.
 * SetUp lays out the default inputs, which single tests overwrite or extend before packaging.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "src/test/cpp/test_support/child_process.h"
#include "src/test/cpp/test_support/slurp.h"
#include "src/test/cpp/test_support/temp_dir.h"
#include "ziparchive/input_zip_file.h"
#include "ziparchive/zip.h"

namespace {

using tamso_test::ChildResult;
using tamso_test::Slurp;

// Runs `argv`, its standard error joined to its standard output. The bound
// only decides a hang: packaging and testing 66000 entries takes seconds.
ChildResult RunProgram(const std::vector<std::string>& argv) {
  return tamso_test::RunInChild(
      [&argv] {
        // Has to come before execv, which keeps open descriptors: the tests look for the
        // packager's error messages in the same output.
        dup2(STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv)
          args.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. 127 is none of the exit codes the tests expect, and _exit
        // skips the exit handlers and unflushed stdio buffers inherited from the test process.
        _exit(127);
      },
      300000);
}

// Accepts every entry and copies its name and bytes, so the record does not depend on how long the
// reader keeps its buffers.
class Recorder : public ziparchive::ZipExtractorProcessor {
 public:
  bool Accept(const char*, uint32_t) override { return true; }
  void Process(const char* name, uint32_t, const uint8_t* data,
               size_t size) override {
    entries.emplace_back(
        name, std::string(reinterpret_cast<const char*>(data), size));
  }
  std::vector<std::pair<std::string, std::string>> entries;
};

// The entries of the archive in `path`, in archive order, read by the
// launcher's own reader; also checks that offsets count from the start of
// the file.
std::vector<std::pair<std::string, std::string>> ReadEntries(
    const std::string& path) {
  // Declared before the reader that points to it, so it is destroyed after it.
  Recorder recorder;
  ziparchive::InputZipFile zip(&recorder, path.c_str());
  if (!zip.Open()) {
    // ASSERT macros need a function returning void, so a failed open is recorded here and an empty
    // list returned.
    ADD_FAILURE() << zip.GetError();
    return {};
  }
  EXPECT_EQ(0u, zip.archive_offset());
  EXPECT_EQ(0, zip.ProcessAll()) << zip.GetError();
  return recorder.entries;
}

std::string KeyOf(const std::string& path) {
  for (const auto& [name, content] : ReadEntries(path)) {
    if (name == "install_base_key") return content;
  }
  ADD_FAILURE() << "no install_base_key in " << path;
  return "";
}

class PackagerTest : public testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running on an incomplete tree. Parents are made
  // before their children.
  void SetUp() override {
    ASSERT_EQ(0, mkdir((dir_ + "/jdk").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir_ + "/jdk/lib").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir_ + "/jdk/bin").c_str(), 0755));
    Write("server.jar", "PK fake jar");
    Write("java.version", "11\n");
    // Names whose byte order differs from their order of creation.
    Write("jdk/bin/java", "#!/bin/sh\n");
    Write("jdk/lib/modules", std::string(1 << 20, 'm'));
    Write("jdk/Release", "JAVA_VERSION=11\n");
    Write("jdk/a", "a\n");
  }

  void Write(const std::string& name, const std::string& content) {
    tmp_.WriteFile(name, content);
  }

  std::string Path(const std::string& name) { return dir_ + "/" + name; }

  // Packages /bin/echo with `entries` (NAME=FILE relative to the test
  // directory) into `output`.
  ChildResult Package(const std::string& output,
                      const std::vector<std::string>& entries) {
    std::vector<std::string> argv = {VELTO_PACKAGER, "--launcher", "/bin/echo",
                                     "--output", Path(output)};
    for (const std::string& e : entries) {
      // Splits at the first '=' and keeps it with the name: "java.version=java.version" becomes
      // "java.version=" followed by the absolute path of the file.
      size_t eq = e.find('=');
      argv.push_back(e.substr(0, eq + 1) + Path(e.substr(eq + 1)));
    }
    return RunProgram(argv);
  }

  std::vector<std::string> DefaultEntries() {
    // A name ending in '/' takes a directory, whose files are added below that name: jdk/a becomes
    // embedded_tools/jdk/a.
    return {"A-server.jar=server.jar", "java.version=java.version",
            "embedded_tools/jdk/=jdk"};
  }

  tamso_test::TempDir tmp_;
  // Must stay below tmp_: members are initialized in order of declaration, and this one reads
  // tmp_.
  const std::string dir_ = tmp_.path();
};

TEST_F(PackagerTest, WritesLauncherThenArchiveWithJarFirstAndKeyLast) {
  ChildResult r = Package("velto", DefaultEntries());
  ASSERT_EQ(0, r.exit_code) << r.out;

  std::string output = Slurp(Path("velto"));
  std::string echo = Slurp("/bin/echo");
  EXPECT_EQ(echo, output.substr(0, echo.size()));
  // Deflated where that helps: the 1 MiB file adds little.
  EXPECT_LT(output.size(), echo.size() + 64 * 1024);
  struct stat st;
  ASSERT_EQ(0, stat(Path("velto").c_str(), &st));
  // The mask drops the file type but keeps the set-id and sticky bits, so these must be clear as
  // well.
  EXPECT_EQ(0755u, st.st_mode & 07777);

  auto entries = ReadEntries(Path("velto"));
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.first);
  // Arguments keep their order, while files from a directory are sorted by the bytes of their
  // path: "Release" precedes "a" because 'R' is 0x52 and 'a' is 0x61. The key follows the last
  // argument.
  EXPECT_EQ((std::vector<std::string>{
                "A-server.jar", "java.version", "embedded_tools/jdk/Release",
                "embedded_tools/jdk/a", "embedded_tools/jdk/bin/java",
                "embedded_tools/jdk/lib/modules", "install_base_key"}),
            names);
  // Stops the test before the fixed indexes below could run past the end.
  ASSERT_EQ(7u, entries.size());
  EXPECT_EQ("PK fake jar", entries[0].second);
  EXPECT_EQ(std::string(1 << 20, 'm'), entries[5].second);
  const std::string& key = entries[6].second;
  ASSERT_EQ(32u, key.size());
  for (char c : key) EXPECT_TRUE(isdigit(c) || (c >= 'a' && c <= 'f')) << key;
}

// The method field of `name`'s local header in the archive `zip`.
int MethodOf(const std::string& zip, const std::string& name) {
  // A local header has 30 fixed bytes, directly followed by the name. A name found at 1000 puts
  // the header at 970 and the little-endian method at 978 and 979. Only the first occurrence is
  // tried; if no header signature stands before it, the result is -1, which is no method.
  const size_t at = zip.find(name);
  if (at == std::string::npos || at < 30) return -1;
  const size_t header = at - 30;
  if (zip.compare(header, 4, "PK\x03\x04") != 0) return -1;
  return static_cast<unsigned char>(zip[header + 8]) |
         static_cast<unsigned char>(zip[header + 9]) << 8;
}

TEST_F(PackagerTest, OnlyWhatDeflateShrinksIsDeflated) {
  // Bytes that deflate shrinks by about a twentieth, as it does a jar.
  std::string packed;
  // A fixed seed and wrapping unsigned arithmetic give the same bytes on every run.
  unsigned int state = 7;
  for (int i = 0; i < 256 * 1024; ++i) {
    state = state * 1103515245u + 12345u;
    // Only 200 of the 256 byte values occur, about 7.64 bits of information in 8, so coding them
    // tightly saves some 4 percent.
    packed += static_cast<char>((state >> 16) % 200);
  }
  Write("server.jar", packed);
  ChildResult r = Package("velto", DefaultEntries());
  ASSERT_EQ(0, r.exit_code) << r.out;
  const std::string zip = Slurp(Path("velto"));
  // So small a gain is not enough: the jar stays stored, method 0, while the megabyte of one
  // repeated letter is deflated, method 8.
  EXPECT_EQ(0, MethodOf(zip, "A-server.jar"));
  EXPECT_EQ(8, MethodOf(zip, "embedded_tools/jdk/lib/modules"));
  EXPECT_EQ(packed, ReadEntries(Path("velto"))[0].second);
}

TEST_F(PackagerTest, OutputRunsAsTheLauncherDidAndPassesUnzip) {
  ASSERT_EQ(0, Package("velto", DefaultEntries()).exit_code);
  // Bytes behind the executable's own image do not disturb loading it, so the copy of echo still
  // prints its arguments.
  ChildResult run = RunProgram({Path("velto"), "still", "echoes"});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ("still echoes\n", run.out);

  // No complaint about the launcher in front: offsets count from the start
  // of the combined file.
  ChildResult unzip = RunProgram({"/usr/bin/unzip", "-t", Path("velto")});
  EXPECT_EQ(0, unzip.exit_code) << unzip.out;
  EXPECT_NE(std::string::npos, unzip.out.find("No errors detected"));
  EXPECT_EQ(std::string::npos, unzip.out.find("warning")) << unzip.out;
}

TEST_F(PackagerTest, SameInputsGiveTheSameBytes) {
  ASSERT_EQ(0, Package("one", DefaultEntries()).exit_code);
  // The inputs' times must not matter.
  ASSERT_EQ(0, utime(Path("jdk/a").c_str(), nullptr));
  ASSERT_EQ(0, Package("two", DefaultEntries()).exit_code);
  // Compares whole files, so a time or a varying directory order that reached the archive would
  // show.
  EXPECT_EQ(Slurp(Path("one")), Slurp(Path("two")));
}

TEST_F(PackagerTest, KeyChangesWithEveryByteNameAndOrder) {
  ASSERT_EQ(0, Package("base", DefaultEntries()).exit_code);
  std::string base = KeyOf(Path("base"));

  std::vector<std::string> keys = {base};
  // Packages one variant and adds its key to the list compared at the end.
  auto package_key = [&](const std::string& name,
                         const std::vector<std::string>& entries) {
    ChildResult r = Package(name, entries);
    EXPECT_EQ(0, r.exit_code) << r.out;
    keys.push_back(KeyOf(Path(name)));
  };
  package_key("renamed", {"A-server.jar=server.jar", "java.versio=java.version",
                          "embedded_tools/jdk/=jdk"});
  // The same names and contents as the base, so only the order can change the key.
  package_key("reordered",
              {"A-server.jar=server.jar", "embedded_tools/jdk/=jdk",
               "java.version=java.version"});
  // Bytes moved from a name into the content.
  Write("shifted", "n11\n");
  // "java.versio" with "n11\n" joins to the same text as "java.version" with "11\n". A key taken
  // over names and contents simply run together could not tell this from the base.
  package_key("shifted", {"A-server.jar=server.jar", "java.versio=shifted",
                          "embedded_tools/jdk/=jdk"});
  std::string changed(1 << 20, 'm');
  changed[12345] = 'n';
  Write("jdk/lib/modules", changed);
  package_key("one-byte", DefaultEntries());

  // Compares each pair once, so two variants that share a key are caught even if both differ from
  // the base.
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j) {
      EXPECT_NE(keys[i], keys[j]) << i << " " << j;
    }
  }
}

TEST_F(PackagerTest, RejectsBadEntriesAndLeavesNoOutput) {
  // The file exists so that the reserved name, not a missing input, is what gets refused.
  Write("install_base_key", "x");
  struct Case {
    std::vector<std::string> entries;
    const char* message;
  } cases[] = {
      {{"embedded_tools/jdk/=jdk"}, "the first entry must be the server's jar"},
      {{"A-server.jar=missing"}, "cannot stat"},
      {{"A-server.jar=server.jar", "../escape=java.version"},
       "invalid entry name '../escape'"},
      {{"A-server.jar=server.jar", "/abs=java.version"},
       "invalid entry name '/abs'"},
      {{"A-server.jar=server.jar", "x=java.version", "x=server.jar"},
       "duplicate entry name 'x'"},
      {{"A-server.jar=server.jar", "install_base_key=install_base_key"},
       "reserved"},
      {{"A-server.jar=server.jar", "A-server.jar/x=java.version"},
       "lies below the file entry"},
      {{"A-server.jar=server.jar", "tree/=server.jar"}, "is not a directory"},
  };
  for (const Case& c : cases) {
    // Adds the expected message to a failure, which shows the case it came from.
    SCOPED_TRACE(c.message);
    ChildResult r = Package("bad", c.entries);
    EXPECT_EQ(1, r.exit_code);
    EXPECT_NE(std::string::npos, r.out.find(c.message)) << r.out;
    // The cases share one output name, so a file left by any of them would show here.
    EXPECT_NE(0, access(Path("bad").c_str(), F_OK));
  }
  // Wrong usage exits with 2, apart from the 1 given for bad entries.
  ChildResult usage = RunProgram({VELTO_PACKAGER, "--output", Path("bad")});
  EXPECT_EQ(2, usage.exit_code);
  EXPECT_NE(std::string::npos, usage.out.find("Usage:"));
}

TEST_F(PackagerTest, MoreEntriesThanTheEndRecordCountsGetZip64EndRecords) {
  ASSERT_EQ(0, mkdir(Path("many").c_str(), 0755));
  // The end record counts entries in 16 bits, at most 65535. With the jar and the key there are
  // 66002, which would wrap to 466 in that field.
  const int kFiles = 66000;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "many/" + std::to_string(i);
    int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }
  ChildResult r = Package("velto", {"A-server.jar=server.jar", "many/=many"});
  ASSERT_EQ(0, r.exit_code) << r.out;
  auto entries = ReadEntries(Path("velto"));
  // The full count shows that the reader took it from the Zip64 records.
  ASSERT_EQ(kFiles + 2u, entries.size());
  EXPECT_EQ("A-server.jar", entries.front().first);
  EXPECT_EQ("install_base_key", entries.back().first);
  ChildResult unzip = RunProgram({"/usr/bin/unzip", "-tq", Path("velto")});
  EXPECT_EQ(0, unzip.exit_code) << unzip.out;
}

// Checks a launcher that is already packaged instead of calling Package. Exit code 3 and the
// printed line show that the launcher itself ran, since a failed execv would give 127.
TEST_F(PackagerTest, BuildPackagesTheTestLauncher) {
  ChildResult run = RunProgram({PACKAGED_TEST_LAUNCHER, "x"});
  EXPECT_EQ(3, run.exit_code);
  EXPECT_EQ("launched x\n", run.out);
  std::vector<std::string> names;
  for (const auto& entry : ReadEntries(PACKAGED_TEST_LAUNCHER)) {
    names.push_back(entry.first);
  }
  EXPECT_EQ((std::vector<std::string>{
                "A-server.jar", "embedded_tools/tree/README",
                "embedded_tools/tree/bin/tool", "install_base_key"}),
            names);
}

}  // namespace
