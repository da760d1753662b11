#pragma once
// Lexical path joining as the setup program builds its paths from environment
// values: elements joined by one separator, forward slashes turned into
// backslashes on Windows, repeated separators collapsed, "." and ".." resolved
// without looking at the disk. A drive letter or a \\server\share prefix is kept.

#include <initializer_list>
#include <optional>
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

// Whether `path` is rooted, as .NET's Path.IsPathRooted says on that side
// ('\\': a drive letter, a UNC prefix or a leading slash of either kind;
// '/': a leading slash): a relative one would be taken against whatever the
// current directory happens to be.
bool IsRootedPath(std::string_view path, char separator);

// The installation home as the installation chain composes it: the folder
// VOLMAR-Tervane in LOCALAPPDATA (native separator). Empty when the variable
// is unset, blank or not rooted: the chain then has no home either.
std::string InstallationHome(const std::optional<std::string>& localAppData);

}  // namespace volmar::setup
