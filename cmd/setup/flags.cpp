/*
 * Turns the argument list into Options, or into text for the user. ParseFlags walks the arguments
 * once and hands each value to ParseBool or ParseUint64, which only report success or the kind of
 * failure; the wording is put together in ParseFlags with Fill. Options are written as the flags
 * are met, so a Bad or Help result can leave earlier flags already applied.
 */
#include "cmd/setup/flags.h"

#include <initializer_list>

#include "cmd/setup/texts.h"
#include "internal/quote/quote.h"

namespace volmar::setup {

namespace {

// Puts `values` in place of the %-placeholders of `format`, in order.
std::string Fill(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A placeholder is '%' plus whatever character follows, which is skipped unread. Inserted
    // values are not scanned again, so a '%' in a user's argument stays literal.
    if (format[i] == '%' && i + 1 < format.size() && next != values.end()) {
      out.append(*next++);
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBasePrefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x');
}

// Underscores must stand between two digits or between the base prefix and a digit.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  if (IsBasePrefix(s)) {
    // The prefix counts as a digit, so "0x_1f" passes, while "0x1__f" fails at its second
    // underscore and "0x1f_" at the final test.
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

NumberResult ParseUint64(std::string_view text, std::uint64_t& value) {
  // Set first, so that the caller finds 0 after any failure.
  value = 0;
  if (text.empty()) return NumberResult::Syntax;
  std::string_view digits = text;
  unsigned base = 10;
  bool prefixed = false;
  if (text[0] == '0') {
    prefixed = true;
    if (text.size() >= 3 && Lower(text[1]) == 'b') {
      base = 2, digits = text.substr(2);
    } else if (text.size() >= 3 && Lower(text[1]) == 'o') {
      base = 8, digits = text.substr(2);
    } else if (text.size() >= 3 && Lower(text[1]) == 'x') {
      base = 16, digits = text.substr(2);
    } else {
      // Also taken by a bare "0x": its 'x' is then no base 8 digit, hence a syntax error. For "0"
      // alone no digits are left and the loop below yields 0.
      base = 8, digits = text.substr(1);
    }
  }
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  const std::uint64_t cutoff = kMax / base + 1;  // smallest n with n * base overflowing
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : digits) {
    unsigned d;
    if (c == '_' && prefixed) {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return NumberResult::Syntax;
    }
    if (d >= base) return NumberResult::Syntax;
    // Returns at once, so a bad character after the point of overflow is not noticed and the
    // result is Range, not Syntax.
    if (n >= cutoff) return NumberResult::Range;
    n *= base;
    std::uint64_t n1 = n + d;
    // The product fits, but adding the digit can still wrap: in base 10, 18446744073709551610 + 6
    // becomes 0, which is less than n.
    if (n1 < n) return NumberResult::Range;
    n = n1;
  }
  // Checks the whole text, prefix included, because an underscore may follow the prefix directly.
  // This also refuses "0x_", which has no digit at all.
  if (underscores && !UnderscoresOk(text)) return NumberResult::Syntax;
  value = n;
  return NumberResult::Ok;
}

bool ParseBool(std::string_view text, bool& value) {
  // Exact spellings only: "tRUE" is refused. `value` is left untouched when nothing matches.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return value = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return value = false, true;
  }
  return false;
}

std::string UsageText(std::string_view program) {
  std::string out = Fill(kUsageHeader, {program});
  out.append("\n  -");
  out.append(kFlagAutomatic);
  out.append("\n    \t");
  out.append(kFlagAutomaticUsage);
  out.append("\n  -");
  out.append(kFlagWaitPid);
  out.push_back(' ');
  out.append(kFlagWaitPidKind);
  out.append("\n    \t");
  out.append(kFlagWaitPidUsage);
  out.push_back('\n');
  return out;
}

FlagsOutcome ParseFlags(const std::vector<std::string>& argv, Options& options,
                        std::string& diagnostics) {
  // An empty argv gives an empty program name, and the loop below then has nothing to read.
  std::string_view program = argv.empty() ? std::string_view() : std::string_view(argv[0]);
  auto fail = [&](std::string line) {
    diagnostics = std::move(line);
    diagnostics.push_back('\n');
    diagnostics.append(UsageText(program));
    return FlagsOutcome::Bad;
  };

  for (std::size_t i = 1; i < argv.size();) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag, or a lone "-"
    std::size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(Fill(kBadFlagSyntax, {arg}));
    }
    // Stepped before the value is looked at, so that `i` already points at the argument a flag may
    // take as its value.
    ++i;
    bool hasValue = false;
    std::string_view value;
    // Only the first '=' splits, so a value may contain more of them. "-name=" has a value, an
    // empty one, which both parsers refuse.
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    if (name == kFlagAutomatic) {
      // Without "=value" the flag means true and never takes the next argument: a separate "false"
      // after it is not a flag and ends the parsing.
      bool on = true;
      if (hasValue && !ParseBool(value, on)) {
        return fail(Fill(kInvalidBoolean, {Quote(value), name, kParseError}));
      }
      options.automatic = on;
    } else if (name == kFlagWaitPid) {
      if (!hasValue) {
        if (i >= argv.size()) return fail(Fill(kFlagNeedsArgument, {name}));
        value = argv[i++];  // the next argument, whatever it looks like
      }
      std::uint64_t pid = 0;
      switch (ParseUint64(value, pid)) {
        case NumberResult::Ok:
          options.waitPid = pid;
          break;
        case NumberResult::Syntax:
          return fail(Fill(kInvalidValue, {Quote(value), name, kParseError}));
        case NumberResult::Range:
          return fail(Fill(kInvalidValue, {Quote(value), name, kOutOfRange}));
      }
    } else if (name == "h" || name == "help") {
      // Reached in argument order, so a bad flag before -h is reported instead of the help.
      diagnostics = UsageText(program);
      return FlagsOutcome::Help;
    } else {
      return fail(Fill(kUnknownFlag, {name}));
    }
  }
  // Arguments from the stopping point on are left unread, without an error.
  return FlagsOutcome::Run;
}

}  // namespace volmar::setup
