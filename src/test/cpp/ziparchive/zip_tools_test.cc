// Archives written by the usual tools are read back entry for entry.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "src/test/cpp/ziparchive/zip_fixture.h"
#include "ziparchive/zip.h"

namespace ziparchive_test {
namespace {

// Lays out a small source tree for each test, lets a tool pack it and compares the archive with
// files_, the content kept in memory. The tools must be on the PATH; a missing one fails the test.
class ZipToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, so tests in one process do not meet in the same directory,
    // where mkdir would fail.
    root_ = TempDir() + "/" +
            testing::UnitTest::GetInstance()->current_test_info()->name();
    src_ = root_ + "/src";
    ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
    ASSERT_EQ(0, mkdir(src_.c_str(), 0755));
    ASSERT_EQ(0, mkdir((src_ + "/sub").c_str(), 0755));
    std::string big;
    for (int i = 0; big.size() < 300000; ++i) {
      big += "row " + std::to_string(i * 7919 % 10007) + "\n";
    }
    std::string noise(50000, '\0');
    // The fixed seed gives the same bytes on each run. The top byte is taken because the low bits
    // of such a generator repeat after short periods.
    uint32_t x = 1;
    for (char& c : noise) {
      x = x * 1664525 + 1013904223;
      c = static_cast<char>(x >> 24);
    }
    files_ = {{"hello.txt", "hello, world\n"},
              {"sub/big.txt", big},
              {"sub/empty", ""},
              {"noise.bin", noise}};
    for (const auto& [name, content] : files_) {
      // WriteTempFile wants a name relative to TempDir(), so that prefix and its slash are cut
      // off, leaving for example "InfoZip/src/hello.txt". The directories must exist by now.
      WriteTempFile(root_.substr(TempDir().size() + 1) + "/src/" + name,
                    content);
    }
  }

  // Runs in src_ so that the archive holds relative names. A failure leaves only this function,
  // and the test goes on.
  void Run(const std::string& command) {
    std::string line = "cd '" + src_ + "' && " + command;
    ASSERT_EQ(0, std::system(line.c_str())) << line;
  }

  // Reads `path` and checks every file of the tree came back unchanged.
  void ExpectTree(const std::string& path, bool has_manifest) {
    Recorder recorder;
    std::unique_ptr<ziparchive::ZipExtractor> zip(
        ziparchive::ZipExtractor::Create(path.c_str(), &recorder));
    ASSERT_NE(nullptr, zip);
    ASSERT_EQ(0, zip->ProcessAll()) << zip->GetError();
    std::map<std::string, std::string> seen;
    int directories = 0;
    for (const Recorder::Processed& p : recorder.processed) {
      if (p.name.back() == '/') {
        EXPECT_EQ("", p.data) << p.name;
        // Info-ZIP marks directory entries; the jar tool does not.
        if (!has_manifest) {
          EXPECT_TRUE(ziparchive::zipattr_is_dir(p.attributes)) << p.name;
        }
        ++directories;
        continue;
      }
      seen[p.name] = p.data;
    }
    if (has_manifest) {
      // If the manifest is missing, the lookup creates an empty string and the search fails. It is
      // erased afterwards because files_ does not list it.
      EXPECT_NE(std::string::npos,
                seen["META-INF/MANIFEST.MF"].find("Manifest-Version"));
      seen.erase("META-INF/MANIFEST.MF");
    }
    EXPECT_EQ(files_, seen);
    // Both tools record "sub/"; jar adds "META-INF/".
    EXPECT_EQ(has_manifest ? 2 : 1, directories);
  }

  std::string root_;
  std::string src_;
  std::map<std::string, std::string> files_;
};

TEST_F(ZipToolsTest, InfoZip) {
  Run("zip -q -r ../info.zip hello.txt sub noise.bin");
  ExpectTree(root_ + "/info.zip", false);

  // Streamed to a pipe with data descriptors forced on every entry.
  Run("zip -q -r -fd - hello.txt sub noise.bin > ../streamed.zip");
  ExpectTree(root_ + "/streamed.zip", false);

  // The same archive behind an executable.
  Run("cat /bin/true ../info.zip > ../prefixed");
  // The offsets zip recorded are now short by the size of /bin/true, which the reader has to make
  // up for.
  ExpectTree(root_ + "/prefixed", false);
}

TEST_F(ZipToolsTest, JdkJar) {
  Run("jar cf ../app.jar hello.txt sub noise.bin");
  ExpectTree(root_ + "/app.jar", true);
}

}  // namespace
}  // namespace ziparchive_test
