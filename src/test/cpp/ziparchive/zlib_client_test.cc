/*
 * Checks the Decompressor on raw deflate streams and the mapped input file on a scratch file. The
 * Inflate helper runs one stream and copies the result out, so that a test can go on using the
 * same Decompressor and watch its buffer grow, stay in place or survive a failed growth. Noise
 * supplies repeatable bytes whose values can be compared afterwards.
 */
#include "ziparchive/zlib_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "src/test/cpp/test_support/zip_builder.h"
#include "src/test/cpp/ziparchive/zip_fixture.h"
#include "ziparchive/mapped_file.h"

namespace ziparchive_test {
namespace {

using tamso_test::zip::RawDeflate;
using ziparchive::Decompressor;
using ziparchive::InflatedEntry;

std::string Noise(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// What is left of one call. The pointer serves only to compare addresses, since a later call may
// overwrite what it points to.
struct Inflated {
  std::string data;
  const uint8_t* buffer = nullptr;
  uint32_t compressed_size = 0;
};

bool Inflate(Decompressor* d, const std::string& input, Inflated* out) {
  InflatedEntry* entry = d->UncompressFile(
      reinterpret_cast<const uint8_t*>(input.data()), input.size());
  // On failure the output is left as it was, and the reason is in GetError().
  if (entry == nullptr) return false;
  out->data.assign(reinterpret_cast<const char*>(entry->data),
                   entry->uncompressed_size);
  out->buffer = entry->data;
  out->compressed_size = entry->compressed_size;
  // The caller frees the entry itself but not its data, which lies in the Decompressor's own
  // buffer.
  free(entry);
  return true;
}

// 300000 bytes do not fit into 262144, so the capacity doubles once to 524288 and stays there for
// the small stream that follows.
TEST(DecompressorTest, GrowsOnceForALargeEntryAndReusesTheBuffer) {
  Decompressor d;
  EXPECT_EQ(262144u, d.Capacity());
  std::string big = Noise(300000);
  std::string stream = RawDeflate(big);
  // Bytes after the stream are left alone and not counted.
  Inflated first;
  ASSERT_TRUE(Inflate(&d, stream + "trailing", &first)) << d.GetError();
  EXPECT_EQ(big, first.data);
  EXPECT_EQ(stream.size(), first.compressed_size);
  EXPECT_EQ(524288u, d.Capacity());

  Inflated second;
  ASSERT_TRUE(Inflate(&d, RawDeflate("small"), &second));
  EXPECT_EQ("small", second.data);
  EXPECT_EQ(first.buffer, second.buffer);
  EXPECT_EQ(524288u, d.Capacity());
  EXPECT_EQ(nullptr, d.GetError());
}

// -5 is zlib's Z_BUF_ERROR, input ending before the stream does, which covers the empty input too.
// -3 is Z_DATA_ERROR: 0xff selects block type 3, which deflate reserves.
TEST(DecompressorTest, BrokenStreams) {
  std::string stream = RawDeflate(Noise(10000));
  struct Case {
    const char* what;
    std::string input;
    const char* error;
  } cases[] = {
      {"cut short", stream.substr(0, stream.size() / 2),
       "zlib returned error code -5 during inflate.\n"},
      {"empty", "", "zlib returned error code -5 during inflate.\n"},
      {"reserved block type", "\xff",
       "zlib returned error code -3 during inflate.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decompressor d;
    Inflated out;
    EXPECT_FALSE(Inflate(&d, c.input, &out));
    EXPECT_STREQ(c.error, d.GetError());
  }
}

// Like a realloc that fails, it returns null and leaves the old block alone.
void* FailingRealloc(void*, size_t) { return nullptr; }

TEST(DecompressorTest, FailedGrowthIsAnErrorAndKeepsTheBuffer) {
  Decompressor d(FailingRealloc);
  Inflated out;
  EXPECT_FALSE(Inflate(&d, RawDeflate(Noise(300000)), &out));
  EXPECT_STREQ(
      "Out of memory: cannot grow the inflate buffer to 524288 bytes.\n",
      d.GetError());
  EXPECT_EQ(262144u, d.Capacity());
  // What fits in the old buffer still inflates.
  std::string small = Noise(1000);
  ASSERT_TRUE(Inflate(&d, RawDeflate(small), &out));
  EXPECT_EQ(small, out.data);
}

TEST(MappedInputFileTest, MapsAndReleasesTheFront) {
  std::string content = Noise(3 * 4096 + 17);
  std::string path = WriteTempFile("mapped", content);
  ziparchive::MappedInputFile file(path.c_str());
  ASSERT_TRUE(file.Opened()) << file.Error();
  ASSERT_EQ(content.size(), file.Length());
  EXPECT_EQ(content, std::string(reinterpret_cast<const char*>(file.Buffer()),
                                 file.Length()));
  // Gives back the first 4096 of 12305 bytes. Buffer() still points to the start of the mapping,
  // so the rest is read from index 4096 and the released part is not touched.
  file.Discard(4096);
  // The rest stays readable.
  EXPECT_EQ(content.substr(4096),
            std::string(reinterpret_cast<const char*>(file.Buffer()) + 4096,
                        file.Length() - 4096));
  EXPECT_EQ(0, file.Close());
}

}  // namespace
}  // namespace ziparchive_test
