#pragma once
// A strict JSON reader for documents from outside: the bytes must be UTF-8
// without fault, the nesting and the length are bounded, and numbers are kept
// as written so that an integer is told apart from a fraction and from an
// integer too large for any machine type.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"

namespace volmar::release {

struct JsonValue {
  // Declared here and defined where JsonValue is complete: a container of
  // pairs that hold the type itself cannot be destroyed inside the class
  // itself (clang with libstdc++ refuses it).
  JsonValue();
  ~JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;

  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's value, or a number exactly as written
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  bool isObject() const { return kind == Kind::Object; }
  // The first member of that name, or nullptr.
  const JsonValue* find(std::string_view name) const;
};

struct JsonLimits {
  std::size_t maxCharacters;
  int maxDepth;
};

// Parses exactly one JSON value (surrounding whitespace allowed). Failures carry
// the reader's own description; only the top-level type check of the callers
// has a fixed text.
Error ParseJson(std::string_view bytes, const JsonLimits& limits, JsonValue& out);

// Integer reading of a number as written: "-"? digits, no fraction, no exponent.
enum class JsonInteger { Ok, NotInteger, OutOfRange };
JsonInteger ReadJsonInteger(const JsonValue& value, std::uint64_t min, std::uint64_t max,
                            std::uint64_t& out);

}  // namespace volmar::release
