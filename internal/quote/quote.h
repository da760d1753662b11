#pragma once
// Quoting of names in messages: a double-quoted, C-like string literal in
// which every printable character stays as it is and everything else is
// escaped, so that a refused name can be shown without its bytes doing
// anything to the console that shows it.

#include <string>
#include <string_view>

namespace volmar {

// Returns `s` in double quotes: '"' and '\' get a backslash; \a \b \f \n \r
// \t \v for those controls; \xhh for other controls, DEL and every byte that
// is not part of valid UTF-8; \uhhhh or \Uhhhhhhhh for other characters that
// are not printable (letters, marks, numbers, punctuation, symbols and the
// ASCII space are printable). Hex digits are lowercase.
std::string Quote(std::string_view s);

}  // namespace volmar
