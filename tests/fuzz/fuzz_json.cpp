// Feeds arbitrary bytes to the launcher's JSON reader under the release
// document's limits and stops when an accepted document breaks what the
// reader promises: strict UTF-8 everywhere, nesting within the limit, numbers
// kept as written and read as integers only when they are plain digits.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/release/json.h"
#include "native-launcher/signed_update.h"
#include "internal/release/text.h"

namespace {

using volmar::launcher::JsonInteger;
using volmar::launcher::JsonValue;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_json: %s\n", what.c_str());
  std::abort();
}

bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  const std::size_t lead = i;
  if (digits() == 0 || (s[lead] == '0' && i - lead > 1)) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// `depth` is the number of containers around and including `v`; the limit
// counts nesting of objects and arrays, so a plain value inside the innermost
// allowed container is fine.
void Check(const JsonValue& v, int depth, int maxDepth) {
  const bool container = v.kind == JsonValue::Kind::Array || v.kind == JsonValue::Kind::Object;
  if (container && depth > maxDepth) Fail("nesting beyond the limit was accepted");
  switch (v.kind) {
    case JsonValue::Kind::String:
      if (!volmar::launcher::IsStrictUtf8(v.text)) Fail("a string that is not strict UTF-8");
      break;
    case JsonValue::Kind::Number: {
      if (!IsJsonNumber(v.text)) Fail("a number not kept as written: " + v.text);
      std::uint64_t n = 0;
      const JsonInteger r = volmar::launcher::ReadJsonInteger(v, 1, volmar::launcher::kMaxJsonInteger, n);
      const bool plain = v.text.find_first_of(".eE") == std::string::npos;
      if (r == JsonInteger::NotInteger && plain) Fail("plain digits read as no integer: " + v.text);
      if (r != JsonInteger::NotInteger && !plain) Fail("a fraction or exponent read as an integer: " + v.text);
      if (r == JsonInteger::Ok && (n < 1 || n > volmar::launcher::kMaxJsonInteger || std::to_string(n) != v.text))
        Fail("integer read wrongly: " + v.text);
      break;
    }
    case JsonValue::Kind::Array:
      for (const auto& item : v.items) Check(item, depth + 1, maxDepth);
      break;
    case JsonValue::Kind::Object:
      for (const auto& [name, member] : v.members) {
        if (!volmar::launcher::IsStrictUtf8(name)) Fail("a member name that is not strict UTF-8");
        if (v.find(name) == nullptr) Fail("a member that find() does not see");
        Check(member, depth + 1, maxDepth);
      }
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The release document's limits, and a tight pair that the fuzzer reaches
  // more often.
  for (const volmar::launcher::JsonLimits limits :
       {volmar::launcher::JsonLimits{volmar::launcher::kMaxEnvelopeBytes, volmar::launcher::kMaxJsonDepth},
        volmar::launcher::JsonLimits{64, 2}}) {
    JsonValue v;
    volmar::Error err = volmar::launcher::ParseJson(bytes, limits, v);
    if (err) {
      if (err.text().empty()) Fail("failure without a text");
      continue;
    }
    if (!volmar::launcher::IsStrictUtf8(bytes)) Fail("a document that is not strict UTF-8 was accepted");
    if (volmar::launcher::CountCodePoints(bytes) > limits.maxCharacters) Fail("a document beyond the length limit");
    // A top-level container is at depth 1.
    Check(v, v.kind == JsonValue::Kind::Array || v.kind == JsonValue::Kind::Object ? 1 : 0, limits.maxDepth);
  }
  return 0;
}
