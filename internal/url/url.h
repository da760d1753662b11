#pragma once
// Absolute "https" addresses as the update check accepts them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace volmar::launcher {

// The failure text of an address that is not an acceptable https address.
inline constexpr char kInvalidUpdateUrl[] = "Invalid update URL";

struct HttpsUrl {
  std::string host;          // as written, brackets of an IPv6 literal removed
  std::uint16_t port = 443;  // the effective port
  std::string pathAndQuery;  // "/" when the address has no path
  bool hasQuery = false;
  std::string path;          // path without the query ("/" when empty)
};

// Parses an absolute address with the scheme "https" (exactly), a host, no user
// information and no fragment. Printable ASCII only, so that nothing in the
// address can change how a lower layer splits it.
std::optional<HttpsUrl> ParseHttpsUrl(std::string_view url);

// The origin of an address that ParseHttpsUrl accepts: its scheme and
// authority as written, then "/". Empty for any other address.
std::string OriginOf(std::string_view url);

// Host (exactly, letter case included) and effective port compare equal.
bool SameAuthority(const HttpsUrl& a, const HttpsUrl& b);

}  // namespace volmar::launcher
