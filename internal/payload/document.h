#pragma once
// The strict reading of the small documents that only this system writes
// (the delta maker's recipe, the update engine's active marker): exact member
// names, each once, the exact JSON types, strict UTF-8, no recursion however
// deep the nesting. For the files of internal/payload only.

#include <rapidjson/document.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace volmar::payload::document {

using JsonValue = rapidjson::Value;

std::string_view Text(const JsonValue& v);
bool EachNameOnce(const JsonValue& object);
// The member `name` of an object whose names are each there once.
const JsonValue* Member(const JsonValue& object, std::string_view name);
bool IsText(const JsonValue* v);

// Parses a small JSON document (at most kMaxManifest bytes) without
// recursion, whatever its nesting, and strictly as UTF-8; `problem` tells
// what is wrong.
Error ParseDocument(std::span<const std::uint8_t> bytes, rapidjson::Document& doc, std::string& problem);

}  // namespace volmar::payload::document
