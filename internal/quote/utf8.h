#pragma once
// UTF-8 decoding as the quoting and the manifest decoder need it.

#include <cstddef>
#include <string>
#include <string_view>

namespace volmar {

// Decodes the UTF-8 sequence at the start of `s` (which must not be empty).
// Returns its length and sets `r`, or returns 0 when the first byte does not
// begin a valid shortest-form encoding of a scalar value.
std::size_t DecodeUtf8(std::string_view s, char32_t& r);

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace volmar
