#pragma once
// Lexical path joining as the setup program builds its paths from environment
// values: elements joined by one separator, forward slashes turned into
// backslashes on Windows, repeated separators collapsed, "." and ".." resolved
// without looking at the disk. A drive letter or a \\server\share prefix is kept.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace volmar::setup {

// The separator of the platform this program runs on: '\\' on Windows, '/' elsewhere.
char NativeSeparator();

// Cleans `path` with the given separator ('\\' gives the Windows rules).
std::string CleanPath(std::string_view path, char separator);

// Joins the non-empty elements with `separator` and cleans the result; the
// result is empty only when every element is.
std::string JoinPath(std::span<const std::string_view> elements, char separator);

// JoinPath of `first` and the `rest`, with the native separator.
std::string JoinNative(std::string_view first, std::span<const std::string_view> rest);

}  // namespace volmar::setup
