/*
 * Reads the current release document under a root and prints its main fields, with the expiry
 * shown as a number and, where possible, as UTC text. An expired document is still reported as a
 * success, with a note on its expiry line.
 */
#include "cmd/volmar-release/status.h"

#include <ctime>

#include "cmd/volmar-release/files.h"
#include "cmd/volmar-release/publish.h"
#include "internal/release/release.h"

namespace volmar::release {

namespace {

// "2027-01-15T08:00:00Z", or "" for a time that the C library cannot show.
std::string UtcText(std::uint64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // The round trip catches a time that `time_t` cannot hold: with 32 bits, 4294967296 would turn
  // into 0 and print as 1970. A value of 1800000000 gives the example above.
  if (static_cast<std::uint64_t>(t) != seconds || ::gmtime_r(&t, &tm) == nullptr) return {};
  char text[64];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return {};
  return text;
}

}  // namespace

Error PrintStatus(const std::string& root, std::int64_t now, std::ostream& out) {
  const std::string current = CurrentDocumentPath(root);
  if (!PathExists(current)) return Error::make("nothing is published under " + root + " (no " + current + ")");
  std::string envelope;
  if (Error e = ReadWholeFile(current, kMaxEnvelopeBytes, "larger than a release document may be",
                              envelope)) {
    return Error::make(current + ": the published document cannot be read (" + e.text() + ")");
  }
  ReleaseDocument doc;
  if (Error e = ReadRelease(envelope, doc)) {
    return Error::make(current + ": the published document cannot be read (" + e.text() + ")");
  }
  const std::string when = UtcText(doc.ExpiresAt);
  // The expiry second itself counts as expired: 1000 is expired at 1000 but not at 999. A negative
  // `now` would become huge as unsigned, so it never marks a document expired.
  const bool expired = now >= 0 && doc.ExpiresAt <= static_cast<std::uint64_t>(now);
  out << "sequence: " << doc.Sequence << '\n'
      << "launcherVersion: " << doc.LauncherVersion << '\n'
      << "channel: " << doc.Channel << '\n'
      << "rollout: " << doc.RolloutPercent << " %\n"
      << "expiresAt: " << doc.ExpiresAt << (when.empty() ? "" : " (" + when + ")")
      << (expired ? ", expired" : "") << '\n';
  return {};
}

}  // namespace volmar::release
