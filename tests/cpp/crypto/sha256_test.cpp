/*
 * Checks SHA-256 hashing and hex output against fixed digests: in one call, in a stream of uneven
 * pieces, and across a move of a half-fed object.
 */
#include "internal/crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace volmar {
namespace {

// A view, not a copy: a temporary string passed here lives just until the end of the full
// expression, which covers the call it is used in.
std::span<const std::uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sha256Hex(Span(c.in)), c.want) << c.in;
}

TEST(Sha256, StreamingEqualsOneShot) {
  // One million 'a' fed in uneven pieces.
  const std::string million(1000000, 'a');
  Sha256 h;
  std::size_t at = 0;
  // Steps run 1, 4, 13, 40, 121, so after 58 bytes the fifth piece crosses the first 64-byte block
  // boundary; the last one is cut to what remains.
  for (std::size_t step = 1; at < million.size(); step = step * 3 + 1) {
    const std::size_t n = std::min(step, million.size() - at);
    h.update(Span(million).subspan(at, n));
    at += n;
  }
  const auto d = h.finish();
  EXPECT_EQ(ToHex(d), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(Sha256Hex(Span(million)), ToHex(d));
  // A spent object keeps its digest.
  h.update(Span(std::string("more")));
  EXPECT_EQ(ToHex(h.finish()), ToHex(d));
}

TEST(Sha256, MovedObjectKeepsState) {
  Sha256 a;
  a.update(Span(std::string("ab")));
  // Two bytes are far short of a block, so the move must carry pending input as well as the
  // running state.
  Sha256 b = std::move(a);
  b.update(Span(std::string("c")));
  EXPECT_EQ(ToHex(b.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ToHex, LowercasePairs) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(ToHex(bytes), "000fa0ff");
  EXPECT_EQ(ToHex({}), "");
}

}  // namespace
}  // namespace volmar
