// The whole-entry inflater against the piece-by-piece one: for sound and for
// damaged or odd deflate streams, reading an entry whole (and, when that is
// refused, piece by piece) ends with the same bytes, verdict and text as
// reading it piece by piece only.

#include <zlib.h>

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
// gives each of the lengths 0-15 four bits.
Bytes DynamicBlock(int litlenCount, int distCount) {
  Bits b;
  b.Put(1, 1).Put(2, 2).Put(litlenCount - 257, 5).Put(distCount - 1, 5).Put(19 - 4, 4);
  constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (int sym : kOrder) b.Put(sym <= 15 ? 4 : 0, 3);
  auto length = [&](int len) { b.Code(static_cast<std::uint32_t>(len), 4); };
  // 'a' one bit (code 0), end of block and length 3 two bits (10, 11).
  for (int sym = 0; sym < litlenCount; ++sym) length(sym == 'a' ? 1 : sym == 256 || sym == 257 ? 2 : 0);
  for (int sym = 0; sym < distCount; ++sym) length(sym == 0 ? 1 : 0);
  b.Code(0, 1).Code(3, 2).Code(0, 1).Code(2, 2);
  return b.Done();
}

struct Outcome {
  std::string error;  // empty: read cleanly
  Bytes bytes;
  bool whole = false;  // the whole-entry inflater took the entry
};

// Reads the first entry of `archive`: whole when the reader takes it so and
// `wholeFirst` is set (as staging reads), else piece by piece.
Outcome ReadFirst(const Bytes& archive, bool callerCrc, bool wholeFirst) {
  Reader r;
  EntryStream s;
  Outcome o;
  if (Error err = Reader::Open(archive, r)) return Outcome{err.text(), {}, false};
  if (Error err = r.OpenEntry(r.entries().at(0), s)) return Outcome{err.text(), {}, false};
  if (callerCrc) s.LeaveCrcToCaller();
  Buffer out;
  o.whole = wholeFirst && s.ReadWhole(out);
  Error err;
  if (o.whole) {
    std::size_t n = 0;
    std::uint8_t probe[1];
    err = callerCrc ? s.CheckCrc(Crc32(0, out)) : s.Read(probe, n);  // the verdict, no more bytes
    EXPECT_EQ(n, 0u);
  } else {
    EXPECT_TRUE(out.empty());
    std::uint32_t crc = 0;
    err = ReadAll(s, 1 << 30, out, [&](std::span<const std::uint8_t> p) { crc = Crc32(crc, p); });
    if (!err && callerCrc) err = s.CheckCrc(crc);
  }
  o.error = err ? err.text() : "";
  o.bytes.assign(out.begin(), out.end());
  return o;
}

struct DiffCase {
  const char* what;
  Bytes compressed;
  std::uint64_t declared;
  std::optional<std::uint32_t> crc;  // default: the CRC-32 of `content`
  bool wholeTakes;                   // the whole-entry inflater is expected to take it
  const char* want;                  // the verdict begins so; nullptr: reads cleanly
  bool descriptor = false;
  std::optional<std::uint32_t> descriptorCrc = std::nullopt;
};

TEST(ZipWhole, GivesTheSameBytesVerdictAndTextAsReadingPieceByPiece) {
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
      {"sound", sound, n, {}, true, nullptr},
      {"sound, stored blocks", stored, n, {}, true, nullptr},
      {"bytes after the end of the stream", plus(sound, {1, 2, 3, 4, 5, 6, 7, 8}), n, {}, true, nullptr},
      {"stream longer than declared by one byte", sound, n - 1, {}, false, kLonger},
      {"stream longer than declared by many pieces", sound, 1000, {}, false, kLonger},
      {"stream shorter than declared by one byte", sound, n + 1, {}, false, kShorter},
      {"declared empty", sound, 0, {}, false, kLonger},
      {"checksum differs", sound, n, 0x12345678u, true, kChecksum},
      {"checksum 0 is not compared", sound, n, 0u, true, nullptr},
      {"descriptor checksum differs", sound, n, {}, true, kChecksum, true, 0xdeadbeefu},
      {"descriptor agrees", sound, n, {}, true, nullptr, true},
      {"last byte missing", cut(sound, 1), n, {}, false, kEnds},
      {"cut in half", cut(sound, sound.size() / 2), n, {}, false, kEnds},
      {"stored stream cut", cut(stored, 100), n, {}, false, kEnds},
      {"no data at all", {}, n, {}, false, kEnds},
      {"no data, declared empty", {}, 0, {}, false, kEnds},
      {"damaged in the middle: ends early", flip(sound, sound.size() / 2), n, {}, false, kShorter},
      {"damaged near the start", flip(sound, 3), n, {}, false, kDamaged},
      {"reserved block type", reserved.Done(), 1, {}, false, kDamaged},
      {"stored block lengths disagree", storedBadLength, 4, {}, false, kDamaged},
      {"distance too far back", tooFarBack.Done(), 3, {}, false, kDamaged},
      {"no end of block", noEnd.Done(), 1, {}, false, kEnds},
      {"last block not final", notFinal.Done(), 1, {}, false, kEnds},
      {"handmade dynamic block", DynamicBlock(286, 30), 4, {}, true, nullptr},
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
      const std::string what = c.what + std::string(callerCrc ? " (CRC-32 by the caller)" : "");
      const Outcome pieces = ReadFirst(archive, callerCrc, false);
      const Outcome whole = ReadFirst(archive, callerCrc, true);
      EXPECT_EQ(whole.whole, c.wholeTakes) << what;
      if (c.want) EXPECT_EQ(pieces.error.rfind(c.want, 0), 0u) << what << ": " << pieces.error;
      else EXPECT_EQ(pieces.error, "") << what;
      EXPECT_EQ(whole.error, pieces.error) << what;
      EXPECT_EQ(whole.bytes, pieces.bytes) << what;
    }
  }
}

// The one known difference: a block header that counts 287 or 288
// literal/length codes, or 31 or 32 distance codes, is refused by zlib even
// when the extra codes go unused, and read by the whole-entry inflater. No
// encoder writes such headers; the bytes still have to match the recorded
// CRC-32 and length.
TEST(ZipWhole, OversizedCodeCountsAreReadWholeAndStillChecked) {
  for (const auto& [litlen, dist] : {std::pair{287, 30}, std::pair{288, 30}, std::pair{286, 31}, std::pair{286, 32}}) {
    for (bool crcMatches : {true, false}) {
      TestEntry e("d/f.bin", "aaaa");
      e.compressed = DynamicBlock(litlen, dist);
      if (!crcMatches) e.crc = 0x12345678;
      const Bytes archive = BuildZip({e});
      const std::string what = std::to_string(litlen) + "/" + std::to_string(dist) + (crcMatches ? "" : ", CRC differs");
      EXPECT_EQ(ReadFirst(archive, false, false).error,
                R"(zip: "d/f.bin": damaged compressed data (too many length or distance symbols))")
          << what;
      const Outcome whole = ReadFirst(archive, true, true);
      EXPECT_TRUE(whole.whole) << what;
      EXPECT_EQ(whole.error, crcMatches ? "" : R"(zip: "d/f.bin": checksum error)") << what;
      EXPECT_EQ(whole.bytes, ziptest::ToBytes("aaaa")) << what;
    }
  }
}

}  // namespace
}  // namespace volmar::zip
