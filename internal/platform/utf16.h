#pragma once
// Conversions between the program's UTF-8 text and the UTF-16 of the Win32 API.
//
// Windows strings are sequences of 16-bit units that need not be valid UTF-16
// (a file name or an environment value may hold a lone surrogate). Such units are
// carried through as three-byte sequences (the "WTF-8" form), so that a text read
// from Windows and handed back to it arrives unchanged. Invalid UTF-8 on the way in
// becomes U+FFFD.

#include <string>
#include <string_view>

namespace volmar::platform {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Decodes one code point from `text` at `pos` and advances `pos`; invalid bytes
// give U+FFFD one byte at a time. Encoded surrogates come back as themselves.
char32_t DecodeUtf8(std::string_view text, std::size_t& pos);

}  // namespace volmar::platform
