// Feeds arbitrary text to the update check's address parser and stops when an
// accepted address breaks its rules (printable ASCII, scheme "https", a host,
// no user information, no fragment, a port from 1 to 65535, a path that begins
// with "/") or does not read back the same when written out again.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/url/url.h"

namespace {

[[noreturn]] void Fail(const std::string& what, std::string_view url) {
  std::fprintf(stderr, "fuzz_url: %s: %.*s\n", what.c_str(), static_cast<int>(url.size()), url.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto u = volmar::launcher::ParseHttpsUrl(url);
  if (!u) return 0;
  for (char c : url)
    if (c <= 0x20 || c >= 0x7f || c == '\\') Fail("unprintable or backslash accepted", url);
  if (url.substr(0, 8) != "https://") Fail("another scheme accepted", url);
  if (url.find('#') != std::string_view::npos) Fail("a fragment accepted", url);
  const std::string_view authority = url.substr(8, url.find_first_of("/?", 8) - 8);
  if (authority.find('@') != std::string_view::npos) Fail("user information accepted", url);
  if (u->host.empty()) Fail("no host", url);
  if (u->port == 0) Fail("port 0", url);
  if (u->path.empty() || u->path.front() != '/') Fail("a path that does not begin with /", url);
  if (u->pathAndQuery.substr(0, u->path.size()) != u->path && u->path != "/") Fail("path and query disagree", url);
  if (u->hasQuery != (u->pathAndQuery.find('?') != std::string::npos)) Fail("query flag disagrees", url);
  if (!volmar::launcher::SameAuthority(*u, *u)) Fail("not the same authority as itself", url);

  // Written out again with an explicit port, it must mean the same.
  const bool literal = u->host.find(':') != std::string::npos;
  const std::string again = "https://" + (literal ? "[" + u->host + "]" : u->host) + ":" + std::to_string(u->port) +
                            u->pathAndQuery;
  const auto v = volmar::launcher::ParseHttpsUrl(again);
  if (!v) Fail("written out again, no longer accepted (" + again + ")", url);
  if (v->host != u->host || v->port != u->port || v->path != u->path || v->hasQuery != u->hasQuery ||
      v->pathAndQuery != u->pathAndQuery)
    Fail("written out again, reads differently (" + again + ")", url);
  if (!volmar::launcher::SameAuthority(*u, *v)) Fail("written out again, another authority", url);
  return 0;
}
