/*
 * Splits an https address into host, port, path and query, refusing what it does not accept
 * instead of repairing it. ParseHttpsUrl first rules out faults that concern the whole address,
 * then cuts the authority from the tail, then reads host and port. OriginOf uses it as a gate
 * before cutting the original text, and SameAuthority compares two of its results.
 */
#include "internal/url/url.h"

namespace volmar::launcher {

namespace {
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}
}  // namespace

std::optional<HttpsUrl> ParseHttpsUrl(std::string_view url) {
  for (char c : url) {
    // Bytes from 0x80 up are refused either way: as negative values by the first test where char
    // is signed, by the second where it is not.
    if (c <= 0x20 || c >= 0x7F || c == '\\') return std::nullopt;
  }
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  if (url.find('#') != std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  // Without a path or query `end` is npos, and rest.substr(npos) would throw, hence the separate
  // empty case.
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  HttpsUrl out;
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    // `close` is 1 for "[]", so this also refuses an empty literal.
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    std::string_view literal = authority.substr(1, close - 1);
    for (char c : literal) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
        return std::nullopt;
    }
    out.host = std::string(literal);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
      if (portText.empty()) return std::nullopt;
    }
  } else {
    const std::size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!IsHostChar(c)) return std::nullopt;
    }
    out.host = std::string(host);
  }
  if (!portText.empty()) {
    // Five digits keep the value at 99999 or less, so it cannot overflow before the range test.
    // Leading zeros pass: "00443" is port 443.
    if (portText.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  const std::size_t q = tail.find('?');
  out.hasQuery = q != std::string_view::npos;
  std::string_view path = tail.substr(0, q);
  out.path = path.empty() ? "/" : std::string(path);
  out.pathAndQuery = path.empty() ? "/" + std::string(tail) : std::string(tail);
  return out;
}

std::string OriginOf(std::string_view url) {
  if (!ParseHttpsUrl(url)) return {};
  constexpr std::size_t kSchemeLength = std::string_view("https://").size();
  const std::size_t end = url.find_first_of("/?", kSchemeLength);
  return std::string(url.substr(0, end)) + "/";
}

bool SameAuthority(const HttpsUrl& a, const HttpsUrl& b) {
  // The host exactly as written, letter case included, like every other text
  // of the release document; the port by its value (443 written or implied).
  return a.port == b.port && a.host == b.host;
}

}  // namespace volmar::launcher
