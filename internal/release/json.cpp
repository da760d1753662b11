#include "internal/release/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "internal/release/messages.h"
#include "internal/release/text.h"

namespace volmar::release {

JsonValue::JsonValue() = default;
JsonValue::~JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;

const JsonValue* JsonValue::find(std::string_view name) const {
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

namespace {

// Builds the tree from the reader's events and stops the reader as soon as the
// nesting passes the limit, before any deeper recursion happens.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  explicit TreeBuilder(int maxDepth) : maxDepth_(maxDepth) {}

  bool Null() { return Add(JsonValue{}); }
  bool Bool(bool b) {
    JsonValue v;
    v.kind = JsonValue::Kind::Bool;
    v.boolean = b;
    return Add(std::move(v));
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    JsonValue v;
    v.kind = JsonValue::Kind::Number;
    v.text.assign(s, n);
    return Add(std::move(v));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!Decoded(s, n)) return false;
    JsonValue v;
    v.kind = JsonValue::Kind::String;
    v.text.assign(s, n);
    return Add(std::move(v));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!Decoded(s, n)) return false;
    pendingKey_.assign(s, n);
    return true;
  }
  bool StartObject() { return Open(JsonValue::Kind::Object); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(JsonValue::Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool tooDeep() const { return tooDeep_; }
  bool badEscape() const { return badEscape_; }
  JsonValue take() { return std::move(root_); }

 private:
  // The reader turns a lone low surrogate escape ("\udc00") into bytes that
  // are no UTF-8 at all; the raw document was strict, so only an escape can
  // bring them in.
  bool Decoded(const char* s, rapidjson::SizeType n) {
    if (IsStrictUtf8(std::string_view(s, n))) return true;
    badEscape_ = true;
    return false;
  }
  bool Open(JsonValue::Kind kind) {
    if (static_cast<int>(stack_.size()) + 1 > maxDepth_) {
      tooDeep_ = true;
      return false;
    }
    JsonValue v;
    v.kind = kind;
    JsonValue* placed = Place(std::move(v));
    stack_.push_back(placed);
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }
  bool Add(JsonValue v) {
    Place(std::move(v));
    return true;
  }
  JsonValue* Place(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    JsonValue* top = stack_.back();
    if (top->kind == JsonValue::Kind::Object) {
      top->members.emplace_back(std::move(pendingKey_), std::move(v));
      pendingKey_.clear();
      return &top->members.back().second;
    }
    top->items.push_back(std::move(v));
    return &top->items.back();
  }

  int maxDepth_;
  bool tooDeep_ = false;
  bool badEscape_ = false;
  JsonValue root_;
  std::vector<JsonValue*> stack_;  // containers being filled; pointers stay valid
                                   // because only the innermost one grows
  std::string pendingKey_;
};

}  // namespace

Error ParseJson(std::string_view bytes, const JsonLimits& limits, JsonValue& out) {
  if (!IsStrictUtf8(bytes)) return Error::make(text::kInvalidUtf8);
  // JSON has no place for a raw NUL, and the reader takes one for the end of
  // its input: "{...}\0anything" would pass as the object alone.
  if (bytes.find('\0') != std::string_view::npos) return Error::make(text::kJsonNulByte);
  if (CountCodePoints(bytes) > limits.maxCharacters) return Error::make(text::kJsonTooLong);
  TreeBuilder builder(limits.maxDepth);
  rapidjson::Reader reader;
  rapidjson::MemoryStream raw(bytes.data(), bytes.size());
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(raw, builder);
  if (builder.tooDeep()) return Error::make(text::kJsonTooDeep);
  if (builder.badEscape()) return Error::make(text::kInvalidUtf8);
  if (result.IsError()) {
    return Error::make(std::string("JSON syntax error: ") + rapidjson::GetParseError_En(result.Code()) +
                       " (offset " + std::to_string(result.Offset()) + ")");
  }
  out = builder.take();
  return {};
}

JsonInteger ReadJsonInteger(const JsonValue& value, std::uint64_t min, std::uint64_t max,
                            std::uint64_t& out) {
  if (value.kind != JsonValue::Kind::Number) return JsonInteger::NotInteger;
  std::string_view s = value.text;
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return JsonInteger::NotInteger;
  for (char c : s) {
    if (c < '0' || c > '9') return JsonInteger::NotInteger;  // fraction or exponent
  }
  if (negative) return JsonInteger::OutOfRange;
  // Digits only: compare without overflowing.
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  if (s.size() > 19) return JsonInteger::OutOfRange;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  if (v < min || v > max) return JsonInteger::OutOfRange;
  out = v;
  return JsonInteger::Ok;
}

}  // namespace volmar::release
