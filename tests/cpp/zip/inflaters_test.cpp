// The reader's fast inflater against zlib alone: for sound and for damaged
// or odd deflate streams, an entry reads to the same bytes, verdict and text
// either way.

#include <zlib.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/zip/zip.h"
#include "tests/cpp/ziptest/ziptest.h"

namespace volmar::zip {
namespace {

using ziptest::BuildZip;
using ziptest::Bytes;
using ziptest::TestEntry;

// Raw deflate of `data` by zlib at `level` (0 gives stored blocks).
Bytes Deflate(const Bytes& data, int level = 6) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Deflate bits, first bit in the lowest place of each byte.
class Bits {
 public:
  Bits& Put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
    return *this;
  }
  // A Huffman code goes out from its highest bit down.
  Bits& Code(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1);
    return *this;
  }
  Bytes Done() const { return bytes_; }

 private:
  void Bit(std::uint32_t b) {
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (b << used_));
    used_ = (used_ + 1) % 8;
  }
  Bytes bytes_;
  int used_ = 0;
};

// A final fixed-code block header.
Bits FixedBlock() { return Bits().Put(1, 1).Put(1, 2); }
// Fixed codes of literals 0-143, of the end of block and of lengths 257-279.
Bits& Literal(Bits& b, std::uint8_t c) { return b.Code(0x30 + c, 8); }
Bits& EndOfBlock(Bits& b) { return b.Code(0, 7); }

// A final dynamic block that writes "aaaa" ('a', then a copy of three at
// distance 1) with `litlenCount` literal/length and `distCount` distance
// code lengths in its header. The code lengths go through a precode that
// gives each of the lengths 0-15 four bits. Distance code 0 is `distLength`
// bits long (and the copy uses it); at 0 the distance code is empty. With `overrun`, the precode
// trades length 15 for the zero run (17), and the last distance code length
// is written as a run of three zeros that runs past the count.
Bytes DynamicBlock(int litlenCount, int distCount, int distLength = 1, bool overrun = false) {
  Bits b;
  b.Put(1, 1).Put(2, 2).Put(litlenCount - 257, 5).Put(distCount - 1, 5).Put(19 - 4, 4);
  constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (int sym : kOrder) b.Put((overrun ? sym <= 14 || sym == 17 : sym <= 15) ? 4 : 0, 3);
  auto length = [&](int len) { b.Code(static_cast<std::uint32_t>(len), 4); };
  // 'a' one bit (code 0), end of block and length 3 two bits (10, 11).
  for (int sym = 0; sym < litlenCount; ++sym) length(sym == 'a' ? 1 : sym == 256 || sym == 257 ? 2 : 0);
  for (int sym = 0; sym < distCount - (overrun ? 1 : 0); ++sym) length(sym == 0 ? distLength : 0);
  if (overrun) b.Code(15, 4).Put(0, 3);
  b.Code(0, 1).Code(3, 2).Code(0, std::max(distLength, 1)).Code(2, 2);
  return b.Done();
}

struct Outcome {
  std::string error;  // empty: read cleanly
  Bytes bytes;
};

// Reads the first entry of `archive` in pieces of `piece` bytes, as staging
// reads, with the reader's own inflaters or with zlib alone.
Outcome ReadFirst(const Bytes& archive, bool callerCrc, bool zlibOnly, std::size_t piece = 256 << 10) {
  Reader r;
  EntryStream s;
  Outcome o;
  if (Error err = Reader::Open(archive, r)) return Outcome{err.text(), {}};
  if (Error err = r.OpenEntry(r.entries().at(0), s)) return Outcome{err.text(), {}};
  if (callerCrc) s.LeaveCrcToCaller();
  if (zlibOnly) s.ReadWithZlibOnly();
  std::uint32_t crc = 0;
  Bytes buf(piece);
  Error err;
  for (;;) {
    std::size_t n = 0;
    err = s.Read(buf, n);
    o.bytes.insert(o.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    crc = Crc32(crc, std::span(buf).first(n));
    if (err || n == 0) break;
  }
  if (!err && callerCrc) err = s.CheckCrc(crc);
  o.error = err ? err.text() : "";
  return o;
}

struct DiffCase {
  const char* what;
  Bytes compressed;
  std::uint64_t declared;
  std::optional<std::uint32_t> crc;  // default: the CRC-32 of `content`
  const char* want;                  // the verdict begins so; nullptr: reads cleanly
  bool descriptor = false;
  std::optional<std::uint32_t> descriptorCrc = std::nullopt;
};

TEST(ZipInflaters, GiveTheSameBytesVerdictAndTextAsZlibAlone) {
  Bytes content;
  for (int i = 0; i < 700000; ++i) content.push_back(static_cast<std::uint8_t>("volmar payload "[i % 15] + (i / 9973) % 3));
  const Bytes sound = Deflate(content);
  const Bytes stored = Deflate(content, 0);
  auto cut = [](Bytes b, std::size_t drop) {
    b.resize(b.size() - drop);
    return b;
  };
  auto plus = [](Bytes b, Bytes more) {
    b.insert(b.end(), more.begin(), more.end());
    return b;
  };
  auto flip = [](Bytes b, std::size_t at) {
    b[at] ^= 0x5a;
    return b;
  };
  const std::uint64_t n = content.size();
  Bits reserved = Bits().Put(1, 1).Put(3, 2);
  Bits tooFarBack = FixedBlock();
  tooFarBack.Code(1, 7).Code(0, 5);  // length 3 at distance 1 before any byte
  EndOfBlock(tooFarBack);
  Bits noEnd = FixedBlock();
  Literal(noEnd, 'a');
  Bits notFinal = Bits().Put(0, 1).Put(1, 2);
  Literal(notFinal, 'a');
  EndOfBlock(notFinal);
  const Bytes storedBadLength = {0x01, 0x04, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd'};
  const char* kLonger = R"(zip: "d/f.bin": data is longer than its declared size)";
  const char* kShorter = R"(zip: "d/f.bin": data is shorter than its declared size)";
  const char* kChecksum = R"(zip: "d/f.bin": checksum error)";
  const char* kEnds = R"(zip: "d/f.bin": compressed data ends unexpectedly)";
  const char* kDamaged = R"(zip: "d/f.bin": damaged compressed data)";
  const std::vector<DiffCase> cases = {
      {"sound", sound, n, {}, nullptr},
      {"sound, stored blocks", stored, n, {}, nullptr},
      {"bytes after the end of the stream", plus(sound, {1, 2, 3, 4, 5, 6, 7, 8}), n, {}, nullptr},
      {"stream longer than declared by one byte", sound, n - 1, {}, kLonger},
      {"stream longer than declared by many pieces", sound, 1000, {}, kLonger},
      {"stream shorter than declared by one byte", sound, n + 1, {}, kShorter},
      {"declared empty", sound, 0, {}, kLonger},
      {"checksum differs", sound, n, 0x12345678u, kChecksum},
      {"checksum 0 is not compared", sound, n, 0u, nullptr},
      {"descriptor checksum differs", sound, n, {}, kChecksum, true, 0xdeadbeefu},
      {"descriptor agrees", sound, n, {}, nullptr},
      {"last byte missing", cut(sound, 1), n, {}, kEnds},
      {"cut in half", cut(sound, sound.size() / 2), n, {}, kEnds},
      {"stored stream cut", cut(stored, 100), n, {}, kEnds},
      {"no data at all", {}, n, {}, kEnds},
      {"no data, declared empty", {}, 0, {}, kEnds},
      {"damaged in the middle: ends early", flip(sound, sound.size() / 2), n, {}, kShorter},
      {"damaged near the start", flip(sound, 3), n, {}, kDamaged},
      {"reserved block type", reserved.Done(), 1, {}, kDamaged},
      {"stored block lengths disagree", storedBadLength, 4, {}, kDamaged},
      {"distance too far back", tooFarBack.Done(), 3, {}, kDamaged},
      {"no end of block", noEnd.Done(), 1, {}, kEnds},
      {"last block not final", notFinal.Done(), 1, {}, kEnds},
      {"handmade dynamic block", DynamicBlock(286, 30), 4, {}, nullptr},
  };
  for (const DiffCase& c : cases) {
    TestEntry e("d/f.bin", "");
    e.data = content;
    e.compressed = c.compressed;
    e.declaredSize = c.declared;
    e.crc = c.crc;
    if (c.what == std::string("handmade dynamic block")) e.data = ziptest::ToBytes("aaaa");
    e.dataDescriptor = c.descriptor;
    e.descriptorCrc = c.descriptorCrc;
    const Bytes archive = BuildZip({e});
    for (bool callerCrc : {false, true}) {
      // Small pieces too, so that the fast inflater has answered several
      // reads before the data goes wrong.
      for (std::size_t piece : {std::size_t{256} << 10, std::size_t{4096}}) {
        const std::string what = c.what + std::string(callerCrc ? " (CRC-32 by the caller)" : "") + ", pieces of " +
                                 std::to_string(piece);
        const Outcome zlib = ReadFirst(archive, callerCrc, true, piece);
        const Outcome fast = ReadFirst(archive, callerCrc, false, piece);
        if (c.want) EXPECT_EQ(zlib.error.rfind(c.want, 0), 0u) << what << ": " << zlib.error;
        else EXPECT_EQ(zlib.error, "") << what;
        EXPECT_EQ(fast.error, zlib.error) << what;
        // Also the bytes handed out before a failure: the switch to zlib
        // goes on from where the fast inflater stopped.
        EXPECT_EQ(fast.bytes, zlib.bytes) << what;
      }
    }
  }
}

// Streams that no encoder writes and that zlib refuses, whether or not their
// bytes agree with the recorded CRC-32: a block header that counts 287 or
// 288 literal/length codes or 31 or 32 distance codes (unused ones
// included), literal/length codes 286-287 and distance codes 30-31, a copy
// in a block whose distance code is empty, and code lengths whose last run
// goes past their count. A lenient inflater reads them (as length 258, as
// distances from 24577 on, as distance 1, dropping what runs past); the
// reader refuses each in zlib's words, also when those bytes would agree
// with the CRC-32.
TEST(ZipInflaters, StreamsZlibRefusesAreRefusedInItsWordsWhateverTheirBytes) {
  auto aaa = [](std::size_t n) { return Bytes(n, 'a'); };
  // 'a', then length code `lengthCode` (no extra bits) at distance 1.
  auto longLength = [](std::uint32_t lengthCode) {
    Bits b = FixedBlock();
    Literal(b, 'a');
    b.Code(0xC0 + (lengthCode - 280), 8).Code(0, 5);
    return EndOfBlock(b).Done();
  };
  // 'a' copied out to 24769 bytes, then three bytes at distance code
  // `distCode` with its 13 extra bits 0.
  auto farDistance = [](std::uint32_t distCode) {
    Bits b = FixedBlock();
    Literal(b, 'a');
    for (int i = 0; i < 96; ++i) b.Code(0xC5, 8).Code(0, 5);
    b.Code(1, 7).Code(distCode, 5).Put(0, 13);
    return EndOfBlock(b).Done();
  };
  struct Row {
    const char* what;
    Bytes compressed;
    Bytes content;     // as a lenient inflater reads it
    const char* zlib;  // zlib's verdict
  };
  const char* kTooMany = R"(zip: "d/f.bin": damaged compressed data (too many length or distance symbols))";
  const char* kBadLength = R"(zip: "d/f.bin": damaged compressed data (invalid literal/length code))";
  const char* kBadDistance = R"(zip: "d/f.bin": damaged compressed data (invalid distance code))";
  const std::vector<Row> rows = {
      {"287 literal/length codes", DynamicBlock(287, 30), aaa(4), kTooMany},
      {"288 literal/length codes", DynamicBlock(288, 30), aaa(4), kTooMany},
      {"31 distance codes", DynamicBlock(286, 31), aaa(4), kTooMany},
      {"32 distance codes", DynamicBlock(286, 32), aaa(4), kTooMany},
      {"length code 286", longLength(286), aaa(259), kBadLength},
      {"length code 287", longLength(287), aaa(259), kBadLength},
      {"distance code 30", farDistance(30), aaa(24772), kBadDistance},
      {"distance code 31", farDistance(31), aaa(24772), kBadDistance},
      {"a copy with an empty distance code", DynamicBlock(286, 1, 0), aaa(4), kBadDistance},
      {"code lengths that run past their count", DynamicBlock(286, 2, 1, true), aaa(4),
       R"(zip: "d/f.bin": damaged compressed data (invalid bit length repeat))"},
  };
  for (const Row& row : rows) {
    for (bool crcMatches : {true, false}) {
      TestEntry e("d/f.bin", "");
      e.data = row.content;
      e.compressed = row.compressed;
      if (!crcMatches) e.crc = 0x12345678;
      const Bytes archive = BuildZip({e});
      for (bool callerCrc : {false, true}) {
        const std::string what =
            row.what + std::string(crcMatches ? "" : ", CRC differs") + (callerCrc ? ", CRC-32 by the caller" : "");
        EXPECT_EQ(ReadFirst(archive, callerCrc, true).error, row.zlib) << what;
        EXPECT_EQ(ReadFirst(archive, callerCrc, false).error, row.zlib) << what;
      }
    }
  }
}

// A Huffman code that leaves codes unused (one distance code of two bits, say)
// is one that zlib refuses and ISA-L reads; a single flipped bit in the
// header of a sound stream can make one. Such a stream is taken when its
// bytes agree with the recorded length and CRC-32 (the caller's SHA-256
// still decides about them); otherwise it fails in zlib's words.
TEST(ZipInflaters, AnIncompleteCodeIsTakenOnlyWhenLengthAndCrcAgree) {
  const Bytes archiveOk = [] {
    TestEntry e("d/f.bin", "aaaa");
    e.compressed = DynamicBlock(286, 1, 2);
    return BuildZip({e});
  }();
  const Bytes archiveBadCrc = [] {
    TestEntry e("d/f.bin", "aaaa");
    e.compressed = DynamicBlock(286, 1, 2);
    e.crc = 0x12345678;
    return BuildZip({e});
  }();
  const char* kIncomplete = R"(zip: "d/f.bin": damaged compressed data (invalid distances set))";
  for (bool callerCrc : {false, true}) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      const std::string what = std::string(callerCrc ? "CRC-32 by the caller" : "CRC-32 by the reader") +
                               ", pieces of " + std::to_string(piece);
      EXPECT_EQ(ReadFirst(archiveOk, callerCrc, true, piece).error, kIncomplete) << what;
      const Outcome taken = ReadFirst(archiveOk, callerCrc, false, piece);
      EXPECT_EQ(taken.error, "") << what;
      EXPECT_EQ(taken.bytes, ziptest::ToBytes("aaaa")) << what;
      EXPECT_EQ(ReadFirst(archiveBadCrc, callerCrc, true, piece).error, kIncomplete) << what;
      EXPECT_EQ(ReadFirst(archiveBadCrc, callerCrc, false, piece).error, kIncomplete) << what;
    }
  }
}

}  // namespace
}  // namespace volmar::zip
