/*
 * Strict reading in steps that the caller must keep in order: ParseDocument fills the document,
 * the caller checks that its root is an object, and EachNameOnce must pass before Member, which
 * returns the first match and would hide a duplicate.
 */
#include "internal/payload/document.h"

#include <rapidjson/error/en.h>

#include <unordered_set>

#include "internal/payload/staging.h"

namespace volmar::payload::document {

using staging::Fail;

std::string_view Text(const JsonValue& v) { return {v.GetString(), v.GetStringLength()}; }

bool EachNameOnce(const JsonValue& object) {
  std::unordered_set<std::string_view> names;
  for (const auto& m : object.GetObject())
    if (!names.insert(Text(m.name)).second) return false;
  return true;
}

const JsonValue* Member(const JsonValue& object, std::string_view name) {
  for (const auto& m : object.GetObject())
    if (Text(m.name) == name) return &m.value;
  return nullptr;
}

bool IsText(const JsonValue* v) { return v && v->IsString(); }

Error ParseDocument(std::span<const std::uint8_t> bytes, rapidjson::Document& doc, std::string& problem) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The reader takes a NUL for the end of its input: "{...}\0anything"
  // would pass as the object alone.
  if (text.find('\0') != std::string_view::npos) {
    problem = "NUL byte";
    return Fail(problem);
  }
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
  doc.Parse<kFlags>(text.data(), text.size());
  if (doc.HasParseError()) {
    problem = std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " (offset " +
              std::to_string(doc.GetErrorOffset()) + ")";
    return Fail(problem);
  }
  return {};
}

}  // namespace volmar::payload::document
