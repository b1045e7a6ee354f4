/*
 * Builds archives in memory, well-formed or damaged in one spot, writes them to the scratch
 * directory and checks what the reader makes of them. Entries usually go from BuildArchive through
 * ReadAll into a Recorder and are compared by ExpectEntries; the failure tests join single headers
 * and end records by hand. Errors fall into two groups: those that make Create return null, print
 * to stderr and set errno, and those that surface later as -1 from ProcessAll with a text from
 * GetError.
 */
#include "ziparchive/zip.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/test/cpp/test_support/zip_builder.h"
#include "src/test/cpp/ziparchive/zip_fixture.h"
#include "ziparchive/input_zip_file.h"

namespace ziparchive_test {
namespace {

using tamso_test::zip::BuildArchive;
using tamso_test::zip::CentralHeader;
using tamso_test::zip::Descriptor;
using tamso_test::zip::EndRecord;
using tamso_test::zip::Entry;
using tamso_test::zip::Header;
using tamso_test::zip::Layout;
using tamso_test::zip::LocalHeader;
using tamso_test::zip::PutU4;
using tamso_test::zip::RawDeflate;
using tamso_test::zip::Zip64EndRecords;
using ziparchive::InputZipFile;
using ziparchive::ZipExtractor;

std::string Format(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

// Text that deflates well but not to nothing.
std::string Text(size_t size) {
  std::string out;
  for (unsigned i = 0; out.size() < size; ++i) {
    out += "line " + std::to_string(i * 2654435761u % 100000) + "\n";
  }
  out.resize(size);
  return out;
}

// Foreign data that makes `archive` end on a page boundary, so that reading
// past the end of the file faults instead of passing unnoticed.
std::string PagePadding(const std::string& archive) {
  // An archive of 1000 bytes gets 7192 in front and ends at 8192; one of 4096 bytes gets 8192. The
  // padding is thus 4097 to 8192 bytes long and never empty.
  return std::string(4096 - archive.size() % 4096 + 4096, '\x7f');
}

struct ReadResult {
  int rc = 0;
  std::string error;
  Recorder recorder;
};

// Hands its result back through a pointer because ASSERT_NE needs a void function. When Create
// fails, rc stays 0 and the caller goes on, but the test is already marked as failed.
void ReadAll(const std::string& bytes, ReadResult* result) {
  std::string path = WriteTempFile("archive.zip", bytes);
  std::unique_ptr<ZipExtractor> zip(
      ZipExtractor::Create(path.c_str(), &result->recorder));
  ASSERT_NE(nullptr, zip);
  result->rc = zip->ProcessAll();
  if (zip->GetError() != nullptr) result->error = zip->GetError();
}

void ExpectEntries(const std::vector<Entry>& expected, const Recorder& seen) {
  ASSERT_EQ(expected.size(), seen.processed.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].name, seen.processed[i].name);
    EXPECT_EQ(expected[i].attributes, seen.processed[i].attributes);
    EXPECT_EQ(expected[i].data, seen.processed[i].data) << expected[i].name;
  }
}

// One stored file, one directory without data and one deflated file. The upper 16 bits of the
// attributes carry the Unix mode and 0x10 is the DOS directory bit, so "lib/" gets 0x41ed0010.
std::vector<Entry> MixedEntries() {
  std::vector<Entry> entries(3);
  entries[0].name = "A-server.jar";
  entries[0].data = "jar bytes";
  entries[0].attributes = 0100644u << 16;
  entries[1].name = "lib/";
  entries[1].attributes = (040755u << 16) | 0x10;
  entries[2].name = "lib/data.txt";
  entries[2].data = Text(5000);
  entries[2].method = 8;
  return entries;
}

// Uses InputZipFile directly to reach archive_offset(), so Open() has to come before the other
// calls. The offset must be 0, then 12345, while GetSize() counts the foreign bytes too.
TEST(ZipReaderTest, ReadsArchiveAloneAndBehindForeignData) {
  std::string archive = BuildArchive(MixedEntries());
  std::string launcher(12345, '\xee');
  Layout behind;
  behind.prefix = launcher;
  for (const auto& [bytes, offset] :
       {std::make_pair(archive, size_t{0}),
        std::make_pair(BuildArchive(MixedEntries(), behind),
                       launcher.size())}) {
    std::string path = WriteTempFile("mixed.zip", bytes);
    Recorder recorder;
    InputZipFile zip(&recorder, path.c_str());
    ASSERT_TRUE(zip.Open()) << zip.GetError();
    EXPECT_EQ(offset, zip.archive_offset());
    EXPECT_EQ(bytes.size(), zip.GetSize());
    EXPECT_EQ(0, zip.ProcessAll());
    EXPECT_EQ(nullptr, zip.GetError());
    ExpectEntries(MixedEntries(), recorder);
  }
}

// The DOS bit 0x10 alone decides: a Unix directory mode without it is not enough, and 0x20, the
// DOS archive bit, does not count.
TEST(ZipReaderTest, DirectoryAttribute) {
  EXPECT_TRUE(ziparchive::zipattr_is_dir(0x10));
  EXPECT_TRUE(ziparchive::zipattr_is_dir((040755u << 16) | 0x10));
  EXPECT_FALSE(ziparchive::zipattr_is_dir(040755u << 16));
  EXPECT_FALSE(ziparchive::zipattr_is_dir(0x20));
}

TEST(ZipReaderTest, FindsEndRecordBehindLongestCommentHoldingItsSignature) {
  // A fake end record inside the comment whose own comment length does not
  // reach the end of the file must be passed over.
  std::string fake = EndRecord(0, 7, 999, 999, "");
  std::string comment = std::string(100, 'c') + fake;
  // 65535 is the most a 16-bit comment length can hold, which puts the real end record 22 + 65535
  // = 65557 bytes before the end of the file. The fake one claims no comment, yet 65413 bytes
  // follow it.
  comment.resize(65535, 'c');
  Layout layout;
  layout.comment = comment;
  ReadResult result;
  ReadAll(BuildArchive(MixedEntries(), layout), &result);
  EXPECT_EQ(0, result.rc) << result.error;
  ExpectEntries(MixedEntries(), result.recorder);
}

struct OpenFailureCase {
  const char* what;
  std::function<std::string()> bytes;  // unused when `missing`
  std::string stderr_text;
  int error_number;
  bool missing = false;
};

// An end record is 22 bytes plus its comment. So 21 bytes are too few, a stray byte breaks the
// rule that the comment ends the file, and 65536 zero bytes put the record 65558 bytes from the
// end, one beyond the longest comment's reach. An empty file fails earlier, since mmap refuses
// length 0.
TEST(ZipReaderTest, OpenFailures) {
  const std::string archive = BuildArchive(MixedEntries());
  const std::string kNoEndRecord =
      "file is invalid or corrupted (missing end of central directory "
      "record)\nCannot find central directory\n";
  const std::string kMultiDisk =
      "multi-disk JAR files are not supported\nCannot find central "
      "directory\n";
  // Swaps the end record for another one. Cutting 22 bytes is right only while the archive has no
  // comment.
  auto archive_with_end = [&](const std::string& end) {
    size_t central_end = archive.size() - 22;
    return archive.substr(0, central_end) + end;
  };
  size_t central_size = archive.size() - 22 - archive.find("PK\x01\x02");
  size_t central_offset = archive.find("PK\x01\x02");

  std::vector<OpenFailureCase> cases = {
      {"missing file", nullptr, "open(): No such file or directory\n", ENOENT,
       true},
      {"empty file", [] { return std::string(); }, "mmap(): Invalid argument\n",
       EINVAL},
      {"shorter than an end record",
       [] { return EndRecord(0, 0, 0, 0, "").substr(0, 21); }, kNoEndRecord,
       EIO},
      {"a byte after the end record", [&] { return archive + "x"; },
       kNoEndRecord, EIO},
      {"end record more than 65557 bytes from the end",
       [&] { return archive + std::string(65536, '\0'); }, kNoEndRecord, EIO},
      {"end record on disk 1",
       [&] {
         return archive_with_end(
             EndRecord(1, 3, central_size, central_offset, ""));
       },
       kMultiDisk, EIO},
      {"zip64 locator naming two disks",
       [&] {
         std::string zip64 = Zip64EndRecords(3, central_size, central_offset,
                                             archive.size() - 22, 2);
         // Leave room between record and locator so that only the locator
         // leads to the record.
         std::string record = zip64.substr(0, 56) + std::string(8, '\0');
         std::string locator = zip64.substr(56);
         return archive.substr(0, archive.size() - 22) + record + locator +
                EndRecord(0, 0xffff, 0xffffffff, 0xffffffff, "");
       },
       kMultiDisk, EIO},
      {"central directory larger than the file",
       [&] {
         // The end record starts at archive.size() - 22, so a directory of archive.size() bytes
         // would have to begin 22 bytes before the file.
         return archive_with_end(
             EndRecord(0, 3, archive.size(), central_offset, ""));
       },
       "file is invalid or corrupted (central directory larger than the "
       "file)\nCannot find central directory\n",
       EIO},
      {"central directory recorded beyond its position",
       [&] {
         // The directory is found at the end record's position minus its size. Recording one more
         // than that would put the archive's start at -1.
         return archive_with_end(
             EndRecord(0, 3, central_size, central_offset + 1, ""));
       },
       Format("file is invalid or corrupted (central directory recorded at "
              "offset %zu, found at offset %zu)\n",
              central_offset + 1, central_offset),
       EIO},
  };
  for (const OpenFailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = TempDir() + "/does-not-exist.zip";
    if (!c.missing) path = WriteTempFile("broken.zip", c.bytes());
    Recorder recorder;
    testing::internal::CaptureStderr();
    // Cleared so that a value left by an earlier call cannot pass for the reader's.
    errno = 0;
    std::unique_ptr<ZipExtractor> zip(
        ZipExtractor::Create(path.c_str(), &recorder));
    // Read before the captured text is fetched, since that does file work of its own and may
    // change errno.
    int error_number = errno;
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, zip);
    EXPECT_EQ(c.error_number, error_number);
    EXPECT_EQ(c.stderr_text, printed);
  }
}

// An archive that opens but fails while its entries are read. Messages name offsets from the start
// of the file, hence the padding length as argument; processed_before lists what was handed over
// before the failure.
struct EntryFailureCase {
  const char* what;
  std::string archive;
  // The expected error, given the length of the padding put in front.
  std::function<std::string(size_t)> error;
  std::vector<std::string> processed_before = {};
};

TEST(ZipReaderTest, EntryFailuresAreReportedWithoutReadingPastTheFile) {
  Entry plain;
  plain.name = "plain";
  plain.data = "plain data";
  Entry encrypted = plain;
  encrypted.flags = 1;
  Entry method12 = plain;
  method12.method = 12;

  // A local header whose name length runs past the end of the file.
  Header cut;
  cut.name = "cut";
  // Only the local header claims 60000 bytes; -1 withdraws the claim for the central header, so
  // that the walk gets as far as the local one.
  cut.name_length = 60000;
  std::string cut_local = LocalHeader(cut);
  cut.name_length = -1;
  std::string cut_central = CentralHeader(cut);
  std::string cut_archive =
      cut_local + cut_central +
      EndRecord(0, 1, cut_central.size(), cut_local.size(), "");

  // Sizes that disagree between local and central header.
  Header local;
  local.name = "x";
  local.compressed_size = local.uncompressed_size = 3;
  Header central = local;
  central.uncompressed_size = 4;
  std::string inconsistent = LocalHeader(local) + "abc";
  std::string inconsistent_central = CentralHeader(central);
  // The size is taken before anything is appended, so it is the offset at which the central
  // directory begins.
  inconsistent +=
      inconsistent_central +
      EndRecord(0, 1, inconsistent_central.size(), inconsistent.size(), "");
  // Both headers now agree on 4 against 3 compressed bytes. That passes the comparison between
  // headers and leaves the check on stored entries to refuse it.
  local.uncompressed_size = central.uncompressed_size = 4;
  std::string stored_mismatch = LocalHeader(local) + "abc";
  stored_mismatch +=
      CentralHeader(local) +
      EndRecord(0, 1, CentralHeader(local).size(), stored_mismatch.size(), "");

  // A local-header offset beyond the end of the file.
  Header far = local;
  far.local_header_offset = 0x7fffffff;
  std::string far_archive =
      CentralHeader(far) + EndRecord(0, 1, CentralHeader(far).size(), 0, "");

  // A central-directory header whose name runs past the end of the file.
  Header long_central = local;
  // The header with its one-letter name takes 47 bytes and the end record 22, so 69 - 46 = 23
  // bytes are left where 60000 are claimed.
  long_central.name_length = 60000;
  std::string long_archive =
      CentralHeader(long_central) +
      EndRecord(0, 1, CentralHeader(long_central).size(), 0, "");

  // The entry lives in the end record's comment, at the very end of the
  // file, and its data descriptor is cut after the signature.
  Header tail;
  tail.name = "tail";
  // Flag bit 3 says the sizes follow the data in a descriptor, so the local header carries zeros
  // and the central one gives the 3 bytes.
  tail.flags = 8;
  tail.compressed_size = tail.uncompressed_size = 3;
  // The central header with its 4-byte name takes 50 bytes and the end record 22, so the comment,
  // and with it the local header, begins at 72.
  tail.local_header_offset = 46 + 4 + 22;
  Header tail_local = tail;
  tail_local.compressed_size = tail_local.uncompressed_size = 0;
  std::string tail_comment = LocalHeader(tail_local) + "abc";
  // A checksum and two sizes, 12 bytes in all, should follow this signature. The data comes before
  // it, so the entry is still processed before the error.
  PutU4(&tail_comment, 0x08074b50);
  std::string tail_archive =
      CentralHeader(tail) + EndRecord(0, 1, 50, 0, tail_comment);

  // A deflate stream that ends with the file, and one with a bad block type.
  Header deflated = local;
  deflated.method = 8;
  std::string stream = RawDeflate(Text(3000));
  deflated.compressed_size = static_cast<uint32_t>(stream.size());
  deflated.uncompressed_size = 3000;
  deflated.local_header_offset = 46 + 1 + 22;
  // The headers promise the full stream but only its first half is there, so inflate runs out of
  // input at the end of the file: Z_BUF_ERROR, -5.
  std::string truncated_archive =
      CentralHeader(deflated) +
      EndRecord(0, 1, 47, 0,
                LocalHeader(deflated) + stream.substr(0, stream.size() / 2));
  deflated.compressed_size = 1;
  // 0xff sets the last-block bit and block type 3, which deflate reserves, so zlib answers
  // Z_DATA_ERROR, -3.
  std::string corrupt_archive =
      CentralHeader(deflated) +
      EndRecord(0, 1, 47, 0, LocalHeader(deflated) + "\xff");

  std::string bad_signature = BuildArchive({plain});
  // This turns the signature 0x02014b50 into 0x02094b50, which the message prints without the
  // leading zero.
  bad_signature[bad_signature.find("PK\x01\x02") + 2] = '\x09';
  std::string no_local = BuildArchive({plain});
  // The archive begins with the local header, so index 2 lies in its signature. The central header
  // stays intact, and the message can still name the entry.
  no_local[2] = '\x09';

  std::vector<EntryFailureCase> cases = {
      {"encrypted",
       BuildArchive({plain, encrypted}),
       [](size_t) {
         return "Unsupported value (0x0001) in general purpose bit flag.\n";
       },
       {"plain"}},
      {"method 12", BuildArchive({method12}),
       [](size_t) { return "Unsupported compression method (12).\n"; }},
      {"local name past the end", cut_archive,
       [&](size_t pad) {
         // The name begins after the 30 fixed bytes of a local header, and what remains of the
         // file from there is what was found.
         return Format(
             "Premature end of file (at offset %zu, state=file_name); "
             "expected 60000 more bytes but found %zu.\n",
             pad + 30, cut_archive.size() - 30);
       }},
      {"inconsistent sizes", inconsistent,
       [](size_t) {
         return "central directory and file header inconsistent\n";
       }},
      {"stored sizes differ", stored_mismatch,
       [](size_t) {
         return "compressed size != uncompressed size, although the file is "
                "uncompressed.\n";
       }},
      {"local header beyond the file", far_archive,
       [](size_t pad) {
         return Format(
             "Premature end of file (at offset %zu, state=signature); "
             "expected 4 more bytes but found 0.\n",
             pad + 0x7fffffff);
       }},
      {"central header past the end", long_archive,
       [&](size_t pad) {
         return Format(
             "Premature end of central directory (at offset %zu, "
             "state=central_dir_file_name); expected 60000 more bytes but "
             "found %zu.\n",
             pad + 46, long_archive.size() - 46);
       }},
      {"data descriptor past the end",
       tail_archive,
       [&](size_t pad) {
         return Format(
             "Premature end of file (at offset %zu, state=data_descriptor); "
             "expected 12 more bytes but found 0.\n",
             pad + tail_archive.size());
       },
       {"tail"}},
      {"deflate stream cut short", truncated_archive,
       [](size_t) { return "zlib returned error code -5 during inflate.\n"; }},
      {"corrupt deflate data", corrupt_archive,
       [](size_t) { return "zlib returned error code -3 during inflate.\n"; }},
      {"invalid central header signature", bad_signature,
       [](size_t) {
         return "invalid central file header signature: 0x2094b50\n";
       }},
      {"local signature missing", no_local,
       [](size_t) {
         return "local file header signature for file plain not found\n";
       }},
  };
  for (const EntryFailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string padding = PagePadding(c.archive);
    ReadResult result;
    ReadAll(padding + c.archive, &result);
    EXPECT_EQ(-1, result.rc);
    EXPECT_EQ(c.error(padding.size()), result.error);
    std::vector<std::string> processed;
    for (const auto& p : result.recorder.processed) processed.push_back(p.name);
    EXPECT_EQ(c.processed_before, processed);
  }
}

TEST(ZipReaderTest, Zip64EndRecords) {
  std::vector<Entry> entries = MixedEntries();
  Layout zip64;
  zip64.zip64 = true;
  std::string adjacent = BuildArchive(entries, zip64);

  // The record is found through the locator when extensible data follows it.
  std::string plain = BuildArchive(entries);
  size_t central_offset = plain.find("PK\x01\x02");
  size_t central_size = plain.size() - 22 - central_offset;
  std::string records =
      Zip64EndRecords(3, central_size, central_offset, plain.size() - 22, 1);
  // Eight extra bytes part the 56-byte record from the locator, so stepping back 56 bytes from the
  // locator misses it. The locator's offset, plain.size() - 22, holds because this file has no
  // padding.
  std::string extended = plain.substr(0, plain.size() - 22) +
                         records.substr(0, 56) + std::string(8, 'e') +
                         records.substr(56) +
                         EndRecord(0, 0xffff, 0xffffffff, 0xffffffff, "");

  // A locator pointing past the file is no zip64 archive: the plain end
  // record's values stand. A terminating signature ends the central
  // directory before the locator.
  std::string stray = Zip64EndRecords(3, 0, 0, 0xffffffffffffull, 1);
  // The directory's start is found by stepping back from the end record. The size therefore
  // includes the 4-byte signature and the 20-byte locator; without them the start would be found
  // 24 bytes too late.
  std::string past_end =
      plain.substr(0, plain.size() - 22) + "PK\x05\x06" + stray.substr(56) +
      EndRecord(0, 3, central_size + 4 + 20, central_offset, "");

  // Only the adjacent record is found with foreign data in front: the
  // locator's offset counts from the start of the file.
  for (const std::string& bytes :
       {PagePadding(adjacent) + adjacent, extended, past_end}) {
    ReadResult result;
    ReadAll(bytes, &result);
    EXPECT_EQ(0, result.rc) << result.error;
    ExpectEntries(entries, result.recorder);
  }
}

TEST(ZipReaderTest, SkipsDataDescriptorsWithAndWithoutSignature) {
  std::vector<Entry> entries(4);
  // Both methods appear with both descriptor forms. Each bare descriptor is followed by another
  // entry, which would be missed if the reader took the 4 signature bytes for granted.
  entries[0] = {"signed-deflated", Text(2000), 8, 0,
                Descriptor::kWithSignature};
  entries[1] = {"bare-stored", "stored bytes", 0, 0,
                Descriptor::kWithoutSignature};
  entries[2] = {"bare-deflated", Text(700), 8, 0,
                Descriptor::kWithoutSignature};
  entries[3] = {"signed-stored", "more", 0, 0, Descriptor::kWithSignature};
  // Zero offsets: each header must be found by reading on past the previous
  // entry's descriptor.
  for (Entry& e : entries) e.zero_offset = true;
  ReadResult result;
  ReadAll(BuildArchive(entries), &result);
  EXPECT_EQ(0, result.rc) << result.error;
  ExpectEntries(entries, result.recorder);
}

TEST(ZipReaderTest, LongNameIsCut) {
  std::vector<Entry> entries(2);
  entries[0].name = std::string(5000, 'n');
  entries[0].data = "long";
  entries[1].name = "next";
  entries[1].data = "after";
  ReadResult result;
  ReadAll(BuildArchive(entries), &result);
  EXPECT_EQ(0, result.rc) << result.error;
  // Shortened only after the archive was built with the full name. The reader hands out 4095
  // characters and must still skip the other 905, or the data and the next entry would be misread.
  entries[0].name.resize(4095);
  ExpectEntries(entries, result.recorder);
}

TEST(ZipReaderTest, AcceptedEntriesOnlyAreProcessed) {
  std::vector<Entry> entries = MixedEntries();
  std::string bytes = BuildArchive(entries);
  int64_t compressed = 0;
  int64_t uncompressed = 0;
  for (const Entry& e : entries) {
    compressed += e.method == 8 ? RawDeflate(e.data).size() : e.data.size();
    uncompressed += e.data.size();
  }
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept);
    std::string path = WriteTempFile("accept.zip", bytes);
    Recorder recorder(accept);
    std::unique_ptr<ZipExtractor> zip(
        ZipExtractor::Create(path.c_str(), &recorder));
    ASSERT_NE(nullptr, zip);
    // Headers and directory count in either case: the result is the file size without the entries'
    // compressed bytes, plus their 5009 uncompressed bytes when they are accepted.
    EXPECT_EQ(static_cast<int64_t>(bytes.size()) - compressed +
                  (accept ? uncompressed : 0),
              zip->CalculateOutputLength());
    // The calculation depends on the processor's answers, so the names it asked about are dropped
    // first. ProcessAll must still offer the first entry, which shows that the calculation leaves
    // the reader at the start.
    recorder.offered.clear();
    EXPECT_EQ(0, zip->ProcessAll());
    EXPECT_EQ(
        (std::vector<std::string>{"A-server.jar", "lib/", "lib/data.txt"}),
        recorder.offered);
    EXPECT_EQ(accept ? 3u : 0u, recorder.processed.size());
  }
}

// An entry the processor does not want is asked about from the central
// directory and then left unread, unless a later entry can only be found by
// reading on past it (its recorded offset is 0). Unread, even a local header
// the reader would refuse stops nothing.
TEST(ZipReaderTest, EntriesNotAcceptedAreReadOnlyToFindWhatFollows) {
  struct Case {
    const char* what;
    bool unwanted_encrypted;
    std::vector<bool> zero_offset;  // per entry
    std::string error;
  };
  const std::string refused =
      "Unsupported value (0x0001) in general purpose bit flag.\n";
  // In the first row the encrypted headers stay unread and go unnoticed. The last row has the same
  // headers but zero offsets, so the reader must pass through them and stops. In the third,
  // "wanted" can only be found past "skipped" and its descriptor.
  const Case cases[] = {
      {"recorded offsets", true, {false, false, false, false, false}, ""},
      {"zero offsets", false, {true, true, true, true, true}, ""},
      {"a zero offset behind unread entries",
       false,
       {false, false, true, false, false},
       ""},
      {"zero offsets, an unwanted header refused",
       true,
       {true, true, true, true, true},
       refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Entry> entries(5);
    entries[0] = {"A-server.jar", "jar bytes"};
    entries[1] = {"skipped", Text(3000), 8, 0, Descriptor::kWithSignature};
    entries[2] = {"wanted", Text(2000), 8};
    entries[3] = {"also skipped", "stored", 0, 0,
                  Descriptor::kWithoutSignature};
    entries[4] = {"install_base_key", std::string(32, 'k')};
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i].zero_offset = c.zero_offset[i];
    }
    if (c.unwanted_encrypted) {
      for (size_t i : {0, 1, 3}) entries[i].flags |= 1;
    }
    std::string path = WriteTempFile("unread.zip", BuildArchive(entries));
    Recorder recorder(std::vector<std::string>{"wanted", "install_base_key"});
    std::unique_ptr<ZipExtractor> zip(
        ZipExtractor::Create(path.c_str(), &recorder));
    ASSERT_NE(nullptr, zip);
    EXPECT_EQ(c.error.empty() ? 0 : -1, zip->ProcessAll());
    EXPECT_EQ(c.error, zip->GetError() != nullptr ? zip->GetError() : "");
    // A refusal ends the walk early, so the full lists below do not apply.
    if (!c.error.empty()) continue;
    EXPECT_EQ((std::vector<std::string>{"A-server.jar", "skipped", "wanted",
                                        "also skipped", "install_base_key"}),
              recorder.offered);
    ExpectEntries({entries[2], entries[4]}, recorder);
  }
}

TEST(ZipReaderTest, EmptyCentralDirectory) {
  std::string body = BuildArchive(MixedEntries());
  body.resize(body.find("PK\x01\x02"));
  ReadResult result;
  // The local entries are still in the file, but the end record counts none and gives a directory
  // of size 0 that begins where the record itself stands. Entries are taken from the directory, so
  // nothing may be offered.
  ReadAll(body + EndRecord(0, 0, 0, body.size(), ""), &result);
  EXPECT_EQ(0, result.rc) << result.error;
  EXPECT_TRUE(result.recorder.offered.empty());
}

TEST(ZipReaderTest, EntryLargerThanTheInflateBuffer) {
  std::vector<Entry> entries(2);
  // 300000 bytes exceed the Decompressor's starting capacity of 262144, so the buffer has to grow;
  // the small entry then checks that inflating still works afterwards.
  entries[0] = {"big", Text(300000), 8};
  entries[1] = {"small", Text(1000), 8};
  ReadResult result;
  ReadAll(BuildArchive(entries), &result);
  EXPECT_EQ(0, result.rc) << result.error;
  ExpectEntries(entries, result.recorder);
}

TEST(ZipReaderTest, ResetRewindsUntilTheFrontIsReleased) {
  std::string path = WriteTempFile("reset.zip", BuildArchive(MixedEntries()));
  Recorder recorder;
  std::unique_ptr<ZipExtractor> zip(
      ZipExtractor::Create(path.c_str(), &recorder));
  ASSERT_NE(nullptr, zip);
  EXPECT_EQ(0, zip->ProcessAll());
  zip->Reset();
  EXPECT_EQ(0, zip->ProcessAll());
  EXPECT_EQ(6u, recorder.processed.size());

  // Past 32 MiB the front of the mapping is given back; the central directory
  // and the entries after it are still read, but the walk cannot restart.
  std::vector<Entry> entries(2);
  // 33 << 20 is 34603008 bytes, 1 MiB past the mark. The entry is stored, so the file really is
  // that long.
  entries[0] = {"huge", std::string(33 << 20, 'h')};
  entries[1] = {"after", "still readable"};
  std::string huge_path = WriteTempFile("huge.zip", BuildArchive(entries));
  Recorder huge_recorder;
  std::unique_ptr<ZipExtractor> huge(
      ZipExtractor::Create(huge_path.c_str(), &huge_recorder));
  ASSERT_NE(nullptr, huge);
  EXPECT_EQ(0, huge->ProcessAll()) << huge->GetError();
  ExpectEntries(entries, huge_recorder);
  // Reset returns nothing; the refusal shows in ProcessNext returning false and in the error text.
  huge->Reset();
  EXPECT_FALSE(huge->ProcessNext());
  EXPECT_STREQ(
      "Cannot restart reading the archive: its front has already been "
      "released.\n",
      huge->GetError());
}

// A reader of another format may bring its own walk; callers holding a
// ZipExtractor get it.
class OwnWalk : public ZipExtractor {
 public:
  const char* GetError() override { return nullptr; }
  bool ProcessNext() override { return false; }
  int ProcessAll() override { return 7; }
  void Reset() override {}
  size_t GetSize() override { return 0; }
  int64_t CalculateOutputLength() override { return 0; }
};

// ProcessNext ends at once here, so the 7 can only come from OwnWalk's ProcessAll, called through
// the base pointer.
TEST(ZipExtractorTest, ProcessAllIsTheDerivedReadersOwn) {
  std::unique_ptr<ZipExtractor> reader(new OwnWalk);
  EXPECT_EQ(7, reader->ProcessAll());
}

}  // namespace
}  // namespace ziparchive_test
