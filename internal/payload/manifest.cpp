// Decoding of the payload manifest. The decoding rules are those of a lenient
// struct decoder: member names match their fields exactly or without regard to
// letter case, unknown members are skipped, later duplicates override earlier
// ones, null keeps the field, and a wrong type is an error. Syntax errors are
// reported in preference to type errors, as a decoder that checks the whole
// text before filling the record would.

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <new>
#include <optional>
#include <vector>

#include "internal/payload/payload.h"
#include "internal/quote/quote.h"
#include "internal/quote/utf8.h"

namespace volmar::payload {
namespace {

// Deeper nesting than this is refused as malformed, whatever it holds.
constexpr int kMaxDepth = 10000;

// Case-insensitive comparison of a member name with a field's name under
// Unicode simple case folding. The field names are ASCII letters and digits,
// and the only characters outside ASCII whose simple folding lands in ASCII
// are U+017F LATIN SMALL LETTER LONG S (to "s") and U+212A KELVIN SIGN (to
// "k"); everything else outside ASCII can never match.
bool FoldEquals(std::string_view name, std::string_view field) {
  std::size_t i = 0;
  for (char f : field) {
    if (i >= name.size()) return false;
    const char want = (f >= 'A' && f <= 'Z') ? static_cast<char>(f - 'A' + 'a') : f;
    char32_t r;
    const std::size_t n = DecodeUtf8(name.substr(i), r);
    if (n == 0) return false;
    char32_t folded = r;
    if (r >= 'A' && r <= 'Z') folded = r - 'A' + 'a';
    else if (r == 0x017f) folded = 's';
    else if (r == 0x212a) folded = 'k';
    if (folded != static_cast<unsigned char>(want)) return false;
    i += n;
  }
  return i == name.size();
}

enum class Field { None, Schema, Project, Sequence, LauncherVersion, Files, Sha256, Size };

Field MatchTop(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"schema", Field::Schema},
      {"project", Field::Project},
      {"sequence", Field::Sequence},
      {"launcherVersion", Field::LauncherVersion},
      {"files", Field::Files},
  };
  for (auto& [n, f] : kFields)
    if (key == n) return f;
  for (auto& [n, f] : kFields)
    if (FoldEquals(key, n)) return f;
  return Field::None;
}

Field MatchSpec(std::string_view key) {
  if (key == "sha256") return Field::Sha256;
  if (key == "size") return Field::Size;
  if (FoldEquals(key, "sha256")) return Field::Sha256;
  if (FoldEquals(key, "size")) return Field::Size;
  return Field::None;
}

const char* FieldName(Field f) {
  switch (f) {
    case Field::Schema: return "schema";
    case Field::Project: return "project";
    case Field::Sequence: return "sequence";
    case Field::LauncherVersion: return "launcherVersion";
    case Field::Files: return "files";
    case Field::Sha256: return "sha256";
    case Field::Size: return "size";
    default: return "";
  }
}

bool IsInteger(Field f) { return f == Field::Schema || f == Field::Sequence || f == Field::Size; }
bool IsText(Field f) { return f == Field::Project || f == Field::LauncherVersion || f == Field::Sha256; }

// The record being filled by the innermost open object.
enum class Ctx { Top, Files, Spec };

class Handler {
 public:
  // `source` is the text the reader parses and `stream` its position in it:
  // numbers are taken from there, as written, even where the reader was
  // handed a stand-in (see ReplaceWideNumbers).
  Handler(Manifest& m, std::string_view source, const rapidjson::MemoryStream& stream)
      : m_(m), source_(source), stream_(stream) {}

  std::optional<std::string> typeError;  // the first one met
  bool tooDeep = false;

  bool Null() {
    if (skip_ > 0) return true;
    if (stack_.empty()) return true;  // a top-level null leaves the record empty
    if (stack_.back() == Ctx::Files) {
      m_.Files[key_] = Spec{};
    } else if (field_ == Field::Files) {
      m_.Files.clear();
    }
    // Any other field keeps its value.
    return true;
  }
  bool Bool(bool) { return Scalar("boolean"); }
  // Numbers arrive as their text (RawNumber); these are never called.
  bool Int(int) { return true; }
  bool Uint(unsigned) { return true; }
  bool Int64(std::int64_t) { return true; }
  bool Uint64(std::uint64_t) { return true; }
  bool Double(double) { return true; }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    if (skip_ > 0) return true;
    // The reader has just passed the number, so it ends at the stream's position.
    const std::size_t end = stream_.Tell();
    const std::string_view text = end >= len && end <= source_.size() ? source_.substr(end - len, len)
                                                                     : std::string_view(str, len);
    if (!stack_.empty() && stack_.back() != Ctx::Files && IsInteger(field_)) {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc{} || end != text.data() + text.size()) {
        Mismatch("number " + std::string(text));
      } else if (field_ == Field::Schema) {
        m_.Schema = v;
      } else if (field_ == Field::Sequence) {
        m_.Sequence = v;
      } else {
        spec_.Size = v;
      }
      return true;
    }
    return Scalar("number");
  }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    if (skip_ > 0) return true;
    if (!stack_.empty() && stack_.back() != Ctx::Files && IsText(field_)) {
      std::string s = ToValidUtf8(std::string_view(str, len));
      if (field_ == Field::Project) m_.Project = std::move(s);
      else if (field_ == Field::LauncherVersion) m_.LauncherVersion = std::move(s);
      else spec_.SHA256 = std::move(s);
      return true;
    }
    return Scalar("string");
  }
  bool StartObject() {
    if (!Enter()) return false;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (stack_.empty()) {
      stack_.push_back(Ctx::Top);
    } else if (stack_.back() == Ctx::Files) {
      spec_ = Spec{};
      stack_.push_back(Ctx::Spec);
    } else if (stack_.back() == Ctx::Top && field_ == Field::Files) {
      // A second `files` adds to the map of the first.
      stack_.push_back(Ctx::Files);
    } else {
      if (field_ != Field::None) Mismatch("object");
      ++skip_;
    }
    return true;
  }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    if (skip_ > 0) return true;
    const std::string name = ToValidUtf8(std::string_view(str, len));
    switch (stack_.back()) {
      case Ctx::Top: field_ = MatchTop(name); break;
      case Ctx::Spec: field_ = MatchSpec(name); break;
      case Ctx::Files: key_ = name; break;
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    const Ctx done = stack_.back();
    stack_.pop_back();
    if (done == Ctx::Spec) m_.Files[key_] = spec_;
    field_ = Field::None;
    return true;
  }
  bool StartArray() {
    if (!Enter()) return false;
    if (skip_ == 0) Scalar("array");
    ++skip_;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    --skip_;
    return true;
  }

 private:
  bool Enter() {
    if (++depth_ > kMaxDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  }

  // A value that its slot cannot take; the value of an unknown member is
  // simply ignored.
  bool Scalar(const char* kind) {
    if (stack_.empty() || stack_.back() == Ctx::Files || field_ != Field::None) Mismatch(kind);
    return true;
  }

  void Mismatch(const std::string& got) {
    if (typeError) return;
    std::string where, want;
    if (stack_.empty()) {
      where = "the manifest";
      want = "an object";
    } else if (stack_.back() == Ctx::Files) {
      where = "files[" + Quote(key_) + "]";
      want = "an object";
    } else {
      where = stack_.back() == Ctx::Spec ? "files[" + Quote(key_) + "]." + FieldName(field_) : FieldName(field_);
      want = IsInteger(field_) ? "a 64-bit integer" : IsText(field_) ? "a string" : "an object";
    }
    typeError = "manifest: cannot decode " + got + " into " + where + ": expected " + want;
  }

  Manifest& m_;
  std::string_view source_;
  const rapidjson::MemoryStream& stream_;
  std::vector<Ctx> stack_;
  Field field_ = Field::None;  // field of the member being read (Top, Spec)
  int skip_ = 0;               // open containers being skipped
  int depth_ = 0;              // open containers in all
  std::string key_;            // current key of `files`
  Spec spec_;
};

int Hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = s[static_cast<std::size_t>(i)];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

// A \u escape that names half of a surrogate pair without its other half
// stands for U+FFFD, like any other malformed text inside a string; the
// parser would refuse the whole document instead. Such escapes are rewritten
// to \ufffd, which has the same length, so offsets in messages stay right.
// Returns false when there is nothing to rewrite.
bool ReplaceLoneSurrogates(std::string_view in, std::string& out) {
  bool changed = false;
  bool inString = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\' || i + 1 >= in.size()) continue;
    if (in[i + 1] != 'u') {
      ++i;  // a two-character escape
      continue;
    }
    const int u = Hex4(in.substr(i + 2));
    if (u < 0xd800 || u > 0xdfff) {
      i += 1;
      continue;
    }
    if (u <= 0xdbff && i + 12 <= in.size() && in[i + 6] == '\\' && in[i + 7] == 'u') {
      const int low = Hex4(in.substr(i + 8));
      if (low >= 0xdc00 && low <= 0xdfff) {
        i += 11;  // a valid pair
        continue;
      }
    }
    if (!changed) out.assign(in);
    changed = true;
    out.replace(i + 2, 4, "fffd");
    i += 5;
  }
  return changed;
}

// True when the whole of `s` is one JSON number, by the grammar
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?.
bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Every number is valid JSON however large, but the reader refuses one that
// does not fit a double (1e400, and even 0e400), which would make a manifest
// fail over a value in a member that nobody reads. Numbers with a fraction or
// an exponent and integers longer than any 64-bit one can only be ignored or
// be a type error, so the reader gets a harmless fraction of the same length
// in their place; the handler takes the number as written from the original
// text. Runs of number characters that are not one valid number stay as they
// are, so the reader still refuses them. Returns false when there is nothing
// to rewrite.
bool ReplaceWideNumbers(std::string_view in, std::string& out) {
  constexpr std::size_t kLongestInt64 = 20;  // "-9223372036854775808"
  bool changed = false;
  bool inString = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (!IsNumberChar(c)) continue;
    std::size_t end = i;
    while (end < in.size() && IsNumberChar(in[end])) ++end;
    const std::string_view run = in.substr(i, end - i);
    const bool plainInteger = run.find_first_of(".eE") == std::string_view::npos;
    if (IsJsonNumber(run) && !(plainInteger && run.size() <= kLongestInt64)) {
      if (!changed) out.assign(in);
      changed = true;
      out.replace(i, run.size(), "0." + std::string(run.size() - 2, '0'));
    }
    i = end - 1;
  }
  return changed;
}

Error Decode(std::span<const std::uint8_t> bytes, Manifest& out) {
  Manifest m;
  const std::string_view source(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string_view text = source;
  std::string noSurrogates, noWideNumbers;
  if (ReplaceLoneSurrogates(text, noSurrogates)) text = noSurrogates;
  if (ReplaceWideNumbers(text, noWideNumbers)) text = noWideNumbers;
  rapidjson::MemoryStream is(text.data(), text.size());
  Handler h(m, source, is);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(is, h);
  if (h.tooDeep) return Error::make("manifest: invalid JSON: nested too deeply");
  if (!ok) {
    return Error::make("manifest: invalid JSON at offset " + std::to_string(ok.Offset()) + ": " +
                       rapidjson::GetParseError_En(ok.Code()));
  }
  // The reader treats a NUL byte as the end of the text; anything from there
  // on is still trailing data.
  if (is.Tell() != bytes.size()) {
    return Error::make("manifest: invalid JSON at offset " + std::to_string(is.Tell()) +
                       ": The document root must not be followed by other values.");
  }
  if (h.typeError) return Error::make(*h.typeError);
  out = std::move(m);
  return {};
}

}  // namespace

Error DecodeManifest(std::span<const std::uint8_t> bytes, Manifest& out) {
  out = Manifest{};
  try {
    return Decode(bytes, out);
  } catch (const std::bad_alloc&) {
    out = Manifest{};
    return Error::make("manifest: out of memory");
  }
}

}  // namespace volmar::payload
