/*
 * Tests the ZIP reader against archives built in memory. BuildZip makes an archive, with its
 * fields set through TestEntry or its bytes damaged afterwards; Reader::Open then reads the
 * directory, OpenEntry ties an EntryStream to one entry, and ReadAll or Read pulls the content
 * through it. An Error counts as true on failure, so ASSERT_FALSE around a call means that it
 * succeeded. The CRC-32 is compared either by the stream itself or, after LeaveCrcToCaller, by a
 * CheckCrc call once the content has been read to its end.
 */
#include "internal/zip/zip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "tests/cpp/ziptest/ziptest.h"

namespace volmar::zip {
namespace {

using ziptest::ArchiveOptions;
using ziptest::BuildZip;
using ziptest::Bytes;
using ziptest::TestEntry;
using ziptest::ToBytes;

// Reads the first entry of `archive` completely (limit as given).
Error ReadFirst(const Bytes& archive, Buffer& out, std::size_t limit = 1 << 30) {
  Reader r;
  if (Error err = Reader::Open(archive, r)) return err;
  EntryStream s;
  if (Error err = r.OpenEntry(r.entries().at(0), s)) return err;
  return ReadAll(s, limit, out);
}

// As ReadFirst, but the CRC-32 is computed here and handed to the stream at
// the end, as a caller that hashes on another thread does.
Error ReadFirstWithCallerCrc(const Bytes& archive, Buffer& out) {
  Reader r;
  if (Error err = Reader::Open(archive, r)) return err;
  EntryStream s;
  if (Error err = r.OpenEntry(r.entries().at(0), s)) return err;
  // Said before the first byte is read, so that the stream compares nothing itself at the end.
  s.LeaveCrcToCaller();
  std::uint32_t crc = 0;
  if (Error err = ReadAll(s, 1 << 30, out, [&](std::span<const std::uint8_t> piece) { crc = Crc32(crc, piece); }))
    return err;
  return s.CheckCrc(crc);
}

TEST(ZipReader, ListsEntriesWithTheirRecordedFields) {
  TestEntry a("a.txt", "hello");
  a.method = kMethodStore;
  TestEntry b("dir/b.bin", std::string(10000, 'z'));
  // The high byte names the host system: 3 here, which host() must report as kHostUnix. The low
  // byte, 30, must not leak into it.
  b.versionMadeBy = (3 << 8) | 30;
  b.externalAttributes = 0100644u << 16;
  // The comment holds the signature of the end record, so a search from the back meets this false
  // one before the real record and has to pass over it.
  const Bytes archive = BuildZip({a, b}, {.comment = "a comment PK\x05\x06 inside"});
  Reader r;
  ASSERT_FALSE(Reader::Open(archive, r));
  ASSERT_EQ(r.entries().size(), 2u);
  const Entry& e0 = r.entries()[0];
  const Entry& e1 = r.entries()[1];
  EXPECT_EQ(e0.name, "a.txt");
  EXPECT_EQ(e0.method, kMethodStore);
  EXPECT_EQ(e0.uncompressedSize, 5u);
  EXPECT_EQ(e0.host(), kHostMsDos);
  EXPECT_EQ(e1.name, "dir/b.bin");
  EXPECT_EQ(e1.method, kMethodDeflate);
  EXPECT_EQ(e1.uncompressedSize, 10000u);
  EXPECT_LT(e1.compressedSize, 10000u);
  EXPECT_EQ(e1.host(), kHostUnix);
  EXPECT_EQ(e1.externalAttributes, 0100644u << 16);

  for (const Entry& e : r.entries()) {
    EntryStream s;
    ASSERT_FALSE(r.OpenEntry(e, s));
    Buffer out;
    ASSERT_FALSE(ReadAll(s, 1 << 20, out)) << e.name;
    EXPECT_EQ(out.size(), e.uncompressedSize);
  }
}

TEST(ZipReader, ReadsStoredDeflatedZip64AndDescriptorEntries) {
  struct Case {
    const char* what;
    TestEntry entry;
    ArchiveOptions options;
  };
  auto make = [](std::uint16_t method, bool zip64, bool descriptor) {
    TestEntry e("f.bin", std::string(70000, 'q') + "tail");
    e.method = method;
    e.zip64 = zip64;
    e.dataDescriptor = descriptor;
    return e;
  };
  const Case cases[] = {
      {"stored", make(kMethodStore, false, false), {}},
      {"deflated", make(kMethodDeflate, false, false), {}},
      {"zip64 extra", make(kMethodDeflate, true, false), {}},
      {"zip64 extra and end record", make(kMethodDeflate, true, false), {.zip64End = true, .comment = ""}},
      {"stored zip64", make(kMethodStore, true, false), {.zip64End = true, .comment = ""}},
      {"data descriptor", make(kMethodDeflate, false, true), {}},
  };
  for (const auto& c : cases) {
    Buffer out;
    Error err = ReadFirst(BuildZip({c.entry}, c.options), out);
    EXPECT_FALSE(err) << c.what << ": " << err.text();
    EXPECT_EQ(Bytes(out.begin(), out.end()), c.entry.data) << c.what;
  }
}

TEST(ZipReader, ReadAllHandsOutEveryByteInPieces) {
  TestEntry e("big.txt", "");
  // The values repeat only after 251 bytes, so a piece that is lost, doubled or out of place
  // changes the result unless the shift is a multiple of 251.
  for (int i = 0; i < 200000; ++i) e.data.push_back(static_cast<std::uint8_t>(i * 7 % 251));
  const Bytes archive = BuildZip({e});
  Reader r;
  ASSERT_FALSE(Reader::Open(archive, r));
  EntryStream s;
  ASSERT_FALSE(r.OpenEntry(r.entries()[0], s));
  Buffer out;
  Bytes seen;
  int pieces = 0;
  ASSERT_FALSE(ReadAll(s, 1 << 30, out, [&](std::span<const std::uint8_t> p) {
    seen.insert(seen.end(), p.begin(), p.end());
    ++pieces;
  }));
  EXPECT_EQ(seen, e.data);
  EXPECT_EQ(Bytes(out.begin(), out.end()), e.data);
  EXPECT_GT(pieces, 0);

  // Bytes that arrive with a failure are not handed out.
  e.declaredSize = 1000;
  const Bytes lying = BuildZip({e});
  // The same reader and stream are opened again, so nothing of the first archive may remain in
  // them.
  ASSERT_FALSE(Reader::Open(lying, r));
  ASSERT_FALSE(r.OpenEntry(r.entries()[0], s));
  std::size_t handed = 0;
  EXPECT_TRUE(ReadAll(s, 1 << 30, out, [&](std::span<const std::uint8_t> p) { handed += p.size(); }));
  // The content has 200000 bytes but only 1000 are declared, so the callback may see 1000 at most
  // before the error.
  EXPECT_LE(handed, 1000u);
}

TEST(ZipReader, EmptyEntries) {
  for (std::uint16_t method : {kMethodStore, kMethodDeflate}) {
    TestEntry e("empty", "");
    e.method = method;
    // Filled beforehand to show that reading an empty entry clears what the buffer held.
    Buffer out = {1, 2, 3};
    EXPECT_FALSE(ReadFirst(BuildZip({e}), out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(ZipReader, RefusesWhatIsNotAnArchive) {
  const Bytes good = BuildZip({TestEntry("a", "x"), TestEntry("b", "y")});
  // The end record is 22 bytes long without a comment; one byte fewer and it no longer fits.
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes badOffset = good;
  // The offset field is the four bytes that start 6 before the end; flipping this bit moves the
  // recorded offset by 64 bytes.
  badOffset[good.size() - 6] ^= 0x40;  // directory offset
  Bytes badCount = good;
  // The count is recorded twice in the end record. Both copies are changed, so the refusal cannot
  // come from a mere disagreement between them.
  badCount[good.size() - 12] = 3;  // three entries claimed, two recorded
  badCount[good.size() - 14] = 3;
  Bytes badHeader = good;
  // Damage the signature of the second central header.
  const std::size_t dirAt = good.size() - 22 - 2 * (46 + 1);
  badHeader[dirAt + 46 + 1] = 'X';
  Bytes longComment = good;
  longComment[good.size() - 2] = 1;  // a comment of one byte, but none follows

  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"short", ToBytes("PK\x05\x06")},
      {"text", ToBytes(std::string(100, 'a'))},
      {"truncated end record", truncated},
      {"directory offset", badOffset},
      {"entry count", badCount},
      {"central header signature", badHeader},
      {"comment beyond the end", longComment},
  };
  for (const auto& [what, bytes] : cases) {
    Reader r;
    Error err = Reader::Open(bytes, r);
    EXPECT_TRUE(err) << what;
    EXPECT_EQ(err.text().rfind("zip: ", 0), 0u) << what << ": " << err.text();
    // A failed Open must leave no entries behind that a caller could use.
    EXPECT_TRUE(r.entries().empty()) << what;
  }
}

TEST(ZipReader, BytesAfterTheCommentAreTolerated) {
  Bytes archive = BuildZip({TestEntry("a", "x")}, {.zip64End = false, .comment = "note"});
  // The end record announces four bytes of comment and seven follow. Too many bytes are accepted,
  // while too few, as in the test above, are refused.
  archive.insert(archive.end(), {0, 1, 2});
  Reader r;
  ASSERT_FALSE(Reader::Open(archive, r));
  EXPECT_EQ(r.entries().size(), 1u);
}

TEST(ZipReader, Zip64FieldMissingFromExtra) {
  // A compressed size marked for ZIP64 without the extra field.
  Bytes archive = BuildZip({TestEntry("a", "x")});
  const std::size_t dirAt = archive.size() - 22 - (46 + 1);
  // Offset 20 of a central header is the compressed size. The value 0xffffffff says that the real
  // size stands in the ZIP64 extra field, which this entry lacks.
  for (int i = 0; i < 4; ++i) archive[dirAt + 20 + i] = 0xff;
  Reader r;
  Error err = Reader::Open(archive, r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "zip: damaged central directory");
}

// An entry with the verdict that reading it must give. The archive is built from it anew on each
// run, so one case serves both ways of checking the CRC-32.
struct StreamCase {
  const char* what;
  TestEntry entry;
  const char* wantError;  // nullptr: reads cleanly
  bool prefixOnly = false;  // wantError begins the text (the rest is zlib's)
};

TEST(ZipReader, StreamChecksLengthAndCrc) {
  const std::string content = std::string(5000, 'a') + "0123456789";
  auto make = [&](std::uint16_t method) {
    TestEntry e("x/f.txt", content);
    e.method = method;
    return e;
  };
  std::vector<StreamCase> cases;
  for (std::uint16_t method : {kMethodStore, kMethodDeflate}) {
    auto crc = make(method);
    crc.crc = 0x12345678;
    cases.push_back({"damaged CRC", crc, R"(zip: "x/f.txt": checksum error)"});
    auto zeroCrc = make(method);
    // A recorded 0 counts as no CRC-32 at all, so this entry must read cleanly.
    zeroCrc.crc = 0;
    cases.push_back({"CRC 0 is not compared", zeroCrc, nullptr});
    auto longer = make(method);
    // 5009 bytes declared against 5010 present: the single surplus byte must be noticed.
    longer.declaredSize = content.size() - 1;
    cases.push_back({"data longer than declared", longer, R"(zip: "x/f.txt": data is longer than its declared size)"});
    auto shorter = make(method);
    shorter.declaredSize = content.size() + 1;
    cases.push_back({"data shorter than declared", shorter, R"(zip: "x/f.txt": data is shorter than its declared size)"});
    auto descriptor = make(method);
    // The directory keeps the right CRC-32 here and only the descriptor behind the data is wrong,
    // so the error proves that the descriptor is read and compared.
    descriptor.dataDescriptor = true;
    descriptor.descriptorCrc = 0xdeadbeef;
    cases.push_back({"descriptor disagrees", descriptor, R"(zip: "x/f.txt": checksum error)"});
  }
  {
    auto e = make(kMethodDeflate);
    TestEntry probe = e;
    Bytes full = BuildZip({probe});
    // Cut the deflate stream in half but record the shorter length.
    Reader r;
    ASSERT_FALSE(Reader::Open(full, r));
    // The data begins after the 30 bytes of the local header and the 7 characters of the name.
    // BuildZip records the halved length as the compressed size, so the headers agree with the
    // data and only the deflate stream itself is incomplete.
    Bytes compressed(full.begin() + 30 + 7, full.begin() + 30 + 7 + r.entries()[0].compressedSize / 2);
    e.compressed = compressed;
    cases.push_back({"truncated deflate stream", e, R"(zip: "x/f.txt": compressed data ends unexpectedly)"});
  }
  {
    auto e = make(kMethodDeflate);
    // The low three bits of 0xff announce a last block of a reserved type, which zlib refuses at
    // once.
    e.compressed = Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    cases.push_back({"garbage deflate data", e, R"(zip: "x/f.txt": damaged compressed data)", true});
  }
  {
    auto e = make(12);  // bzip2
    e.compressed = ToBytes(content);
    cases.push_back({"unsupported method", e, R"(zip: "x/f.txt": unsupported compression method)"});
  }
  // The same verdicts, in the same words, whoever computes the CRC-32.
  for (bool callerCrc : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = c.what + std::string(callerCrc ? " (CRC-32 by the caller)" : "");
      Buffer out;
      const Bytes archive = BuildZip({c.entry});
      Error err = callerCrc ? ReadFirstWithCallerCrc(archive, out) : ReadFirst(archive, out);
      if (c.wantError == nullptr) {
        EXPECT_FALSE(err) << what << ": " << err.text();
        EXPECT_EQ(Bytes(out.begin(), out.end()), ToBytes(content)) << what;
      } else {
        ASSERT_TRUE(err) << what;
        if (c.prefixOnly) EXPECT_EQ(err.text().rfind(c.wantError, 0), 0u) << what << ": " << err.text();
        else EXPECT_EQ(err.text(), c.wantError) << what;
      }
    }
  }
}

TEST(ZipReader, CallerCrcIsCheckedOnlyAtTheEndAndOnce) {
  const std::string content(300000, 'z');
  TestEntry e("f.bin", content);
  e.crc = 0x12345678;
  const Bytes archive = BuildZip({e});
  Reader r;
  ASSERT_FALSE(Reader::Open(archive, r));
  EntryStream s;
  ASSERT_FALSE(r.OpenEntry(r.entries().at(0), s));
  s.LeaveCrcToCaller();
  std::vector<std::uint8_t> piece(1000);
  std::size_t n = 0;
  ASSERT_FALSE(s.Read(piece, n));
  // Before the end there is nothing to compare with.
  Error early = s.CheckCrc(0x12345678);
  ASSERT_TRUE(early);
  EXPECT_NE(early.text().find("before the end"), std::string::npos) << early.text();
  Buffer rest;
  // The premature CheckCrc must do no lasting harm: the rest still reads without error, and the
  // wrong CRC-32 raises none because comparing is left to the caller.
  ASSERT_FALSE(ReadAll(s, 1 << 30, rest));
  EXPECT_TRUE(s.ended());
  // The recorded CRC-32 is wrong on purpose: the real one must not pass.
  std::uint32_t real = Crc32(0, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  Error err = s.CheckCrc(real);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), R"(zip: "f.bin": checksum error)");
  EXPECT_FALSE(s.ended());
  // The verdict sticks: a second call cannot turn it into a success.
  EXPECT_EQ(s.CheckCrc(0x12345678).text(), err.text());
}

TEST(ZipReader, LocalHeaderProblemsFailAtOpen) {
  Bytes archive = BuildZip({TestEntry("a", "hello")});
  Bytes badSig = archive;
  badSig[0] = 'Q';
  Bytes pastEnd = archive;
  pastEnd[26] = 0xff;  // local name length pushes the data past the end
  pastEnd[27] = 0xff;
  for (const auto& [what, bytes, want] : {std::tuple{"signature", badSig, R"(zip: "a": damaged local header)"},
                                          std::tuple{"data offset", pastEnd,
                                                     R"(zip: "a": data runs past the end of the archive)"}}) {
    Reader r;
    // Open succeeds although the local header is damaged: that is found only when the entry is
    // opened or checked.
    ASSERT_FALSE(Reader::Open(bytes, r)) << what;
    EntryStream s;
    Error err = r.OpenEntry(r.entries()[0], s);
    ASSERT_TRUE(err) << what;
    EXPECT_EQ(err.text(), want);
    // The same verdict without opening.
    EXPECT_EQ(r.CheckEntry(r.entries()[0]).text(), want) << what;
  }
  Reader r;
  ASSERT_FALSE(Reader::Open(archive, r));
  EXPECT_FALSE(r.CheckEntry(r.entries()[0]));
}

// The local header must tell of the same file as the directory: a reader that
// walks the local headers (or trusts them) would otherwise see another
// archive than this one.
TEST(ZipReader, ALocalHeaderThatTellsOfAnotherFileIsRefused) {
  const std::string kName = "client/a.bin";
  const std::string otherName = R"(zip: "client/a.bin": local header names another file)";
  const std::string otherEncryption = R"(zip: "client/a.bin": local header disagrees on encryption)";
  struct Case {
    const char* what;
    std::function<void(TestEntry&)> change;
    bool encryptedInDirectory;  // flag bit 0 set in the central directory alone
    std::string want;           // "" for an entry that is read
  };
  // The NUL case gives its length of 13 explicitly, because the string would otherwise end at the
  // NUL. The flags 0x0806 set bits 1, 2 and 11 but not bit 0, so they show that a difference in
  // those other bits is tolerated.
  const Case cases[] = {
      {"the same name", [](TestEntry&) {}, false, ""},
      {"another name of the same length", [](TestEntry& e) { e.localName = "client/b.bin"; }, false, otherName},
      {"the name in other letter case", [](TestEntry& e) { e.localName = "Client/a.bin"; }, false, otherName},
      {"a longer name", [](TestEntry& e) { e.localName = "client/a.bin.exe"; }, false, otherName},
      {"a shorter name", [](TestEntry& e) { e.localName = "client/a.bi"; }, false, otherName},
      {"no name", [](TestEntry& e) { e.localName = ""; }, false, otherName},
      {"the name and a NUL", [](TestEntry& e) { e.localName = std::string("client/a.bin\0", 13); }, false, otherName},
      {"encrypted in the local header alone", [](TestEntry& e) { e.localFlags = 0x0001; }, false, otherEncryption},
      {"encrypted in the directory alone", [](TestEntry&) {}, true, otherEncryption},
      {"other flags in the local header alone", [](TestEntry& e) { e.localFlags = 0x0806; }, false, ""},
  };
  for (const std::uint16_t method : {kMethodStore, kMethodDeflate}) {
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + (method == kMethodStore ? ", stored" : ", deflated");
      TestEntry e(kName, std::string(5000, 'z') + "end");
      e.method = method;
      // Changed before the archive is built; localName and localFlags reach the local header
      // alone, and the directory keeps the original.
      c.change(e);
      // A sound entry before it, so that the directory's offsets are not all 0.
      Bytes archive = BuildZip({TestEntry("first.txt", "first"), e});
      if (c.encryptedInDirectory) {
        const Bytes sig = {'P', 'K', 1, 2};
        auto at = std::search(archive.begin(), archive.end(), sig.begin(), sig.end());
        at = std::search(at + 1, archive.end(), sig.begin(), sig.end());
        ASSERT_NE(at, archive.end()) << what;
        // The flags stand at offset 8 of a central header; BuildZip has no option to set bit 0
        // there, so the finished bytes are patched.
        at[8] |= 0x01;
      }
      Reader r;
      ASSERT_FALSE(Reader::Open(archive, r)) << what;
      ASSERT_EQ(r.entries().size(), 2u);
      const Entry& entry = r.entries()[1];
      // An Error without failure has an empty text, so an entry that should be read is covered by
      // the same comparison.
      EXPECT_EQ(r.CheckEntry(entry).text(), c.want) << what;
      EntryStream s;
      Error err = r.OpenEntry(entry, s);
      EXPECT_EQ(err.text(), c.want) << what;
      if (c.want.empty()) {
        Buffer out;
        ASSERT_FALSE(ReadAll(s, 1 << 20, out)) << what;
        EXPECT_EQ(Bytes(out.begin(), out.end()), e.data) << what;
      }
      // The entry before it is not affected.
      EntryStream first;
      EXPECT_FALSE(r.OpenEntry(r.entries()[0], first)) << what;
    }
  }
}

TEST(ZipReader, LyingHeaderCannotInflateMemory) {
  // 64 MiB of zeros declared as 100 bytes: the stream fails as soon as the
  // 101st byte appears, and the buffer never grows beyond declared + 1.
  TestEntry e;
  e.name = "bomb";
  e.zeros = 64u << 20;
  e.declaredSize = 100;
  Buffer out;
  Error err = ReadFirst(BuildZip({e}), out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), R"(zip: "bomb": data is longer than its declared size)");
  EXPECT_LE(out.size(), 101u);
  EXPECT_LE(out.capacity(), 101u);
}

TEST(ZipReader, ReadAllStopsAtTheLimit) {
  // Declared (through ZIP64) far beyond what exists: the read stops at the
  // limit without error, and no more than the limit is ever allocated.
  TestEntry e;
  e.name = "big";
  e.zeros = 3u << 20;
  e.zip64 = true;
  e.declaredSize = std::uint64_t{1} << 40;
  Buffer out;
  // Stopping at 1000 leaves the end of the entry unseen, so neither the length nor the CRC-32 is
  // judged.
  EXPECT_FALSE(ReadFirst(BuildZip({e}), out, 1000));
  EXPECT_EQ(out.size(), 1000u);
  EXPECT_LE(out.capacity(), 1000u);
}

TEST(ZipReader, StreamErrorIsSticky) {
  TestEntry e("a", std::string(100, 'x'));
  e.crc = 1;
  Bytes archive = BuildZip({e});
  Reader r;
  ASSERT_FALSE(Reader::Open(archive, r));
  EntryStream s;
  ASSERT_FALSE(r.OpenEntry(r.entries()[0], s));
  // Larger than the 100 bytes of content, so the first Read reaches the end and compares the
  // CRC-32.
  Bytes buf(1000);
  std::size_t n = 0;
  EXPECT_TRUE(s.Read(buf, n));
  // The second call must fail as well and report no bytes, so a caller who ignored the first error
  // gets nothing that looks like data.
  EXPECT_TRUE(s.Read(buf, n));
  EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace volmar::zip
