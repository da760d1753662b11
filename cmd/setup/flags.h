#pragma once
// The setup program's command line, parsed in the conventional form of flag
// parsers: -name, --name, -name=value, -name value; parsing stops at the first
// argument that is not a flag, at a lone "-" and after "--".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace volmar::setup {

struct Options {
  bool automatic = false;
  std::uint64_t waitPid = 0;
};

enum class FlagsOutcome {
  Run,   // options are set; go on
  Help,  // -h / -help: the usage text is in `diagnostics`; exit 0
  Bad,   // a bad command line: the problem line and the usage text are in `diagnostics`; exit 2
};

// `argv` is the program path as invoked followed by the arguments. A flag given
// twice keeps the last value.
FlagsOutcome ParseFlags(const std::vector<std::string>& argv, Options& options,
                        std::string& diagnostics);

// "Usage of <program>:" and one entry per flag, in name order.
std::string UsageText(std::string_view program);

enum class NumberResult { Ok, Syntax, Range };

// An unsigned 64-bit integer in decimal, or in base 16, 8 or 2 after 0x, 0o or
// 0b (either letter case), a leading 0 alone meaning base 8. Underscores may
// separate digits only after such a prefix.
NumberResult ParseUint64(std::string_view text, std::uint64_t& value);

// The twelve spellings of a boolean; false when `text` is none of them.
bool ParseBool(std::string_view text, bool& value);

}  // namespace volmar::setup
