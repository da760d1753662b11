#pragma once
// Small text helpers of the update check: strict UTF-8, canonical Base64, hex.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace volmar::release {

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequence.
bool IsStrictUtf8(std::string_view s);

// Number of code points of a string that IsStrictUtf8 accepted.
std::size_t CountCodePoints(std::string_view s);

// Standard Base64 with "=" padding.
std::string Base64Encode(std::span<const std::uint8_t> bytes);

// Decodes `text` only when it is exactly the canonical Base64 of its bytes
// (alphabet, padding and unused bits included; no whitespace, no line breaks).
std::optional<std::vector<std::uint8_t>> Base64DecodeCanonical(std::string_view text);

// True when `s` has `length` characters of [0-9a-f].
bool IsLowerHex(std::string_view s, std::size_t length);

std::string LowerHex(std::span<const std::uint8_t> bytes);

// Parses hex digits (either case) into bytes; nullopt on an odd length or a
// character that is not a hex digit.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view s);

}  // namespace volmar::release
