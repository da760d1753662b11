// The payload's rules that need no archive: the names a payload path may
// have, and the form of a digest. Installed files are held to them as an
// archive's entries are.

#include <array>
#include <string>
#include <string_view>

#include "internal/payload/messages.h"
#include "internal/payload/payload.h"
#include "internal/payload/staging.h"
#include "internal/quote/quote.h"

namespace volmar::payload {

using namespace staging;

namespace {

constexpr std::array<std::string_view, 22> kReservedNames = {
    "AUX",  "CON",  "NUL",  "PRN",  "COM1", "COM2", "COM3", "COM4", "COM5",
    "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5",
    "LPT6", "LPT7", "LPT8", "LPT9",
};

// Entry-name pattern ^[A-Za-z0-9_./-]+$.
bool MatchesNamePattern(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Error CheckName(std::string_view name) {
  if (!MatchesNamePattern(name) || name.front() == '/') return Fail(msg::kInvalidName);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.back() == '.') return Fail(msg::kTraversal);
    std::string base(part.substr(0, part.find('.')));
    for (auto& c : base)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (std::string_view reserved : kReservedNames)
      if (base == reserved) return Fail(msg::kReserved);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

namespace staging {

Error Fail(std::string_view text) { return Error::make(std::string(text)); }

Error FailQuoted(std::string_view text, std::string_view name) { return Fail(std::string(text) + Quote(name)); }

bool MatchesDigestPattern(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace staging

}  // namespace volmar::payload
