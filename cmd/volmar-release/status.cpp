#include "cmd/volmar-release/status.h"

#include <algorithm>
#include <ctime>

#include "cmd/volmar-release/files.h"
#include "cmd/volmar-release/keys.h"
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

// The file that launchers download for `named` (the setup program or a delta
// setup program): the one at the URL's path, exactly as the document names it.
void CheckServed(const std::string& root, const UpdateManifest& named, const std::string& what,
                 const std::string& noun, std::vector<std::string>& problems) {
  std::string path;
  if (Error e = ServedPath(root, named.Url, path, what)) {
    problems.push_back(e.text());
  } else if (Error e = CheckPlaceUnder(root, path)) {
    problems.push_back(e.text());
  } else if (!PathExists(path)) {
    problems.push_back(path + ": missing; the " + noun + " that the document names must be here");
  } else if (Error e = ValidateFile(path, named)) {
    problems.push_back(path + ": not the " + noun + " that the document names (" + e.text() + ")");
  }
}

}  // namespace

Error PrintStatus(const std::string& root, const std::string& publicKeyPath, std::int64_t now, std::ostream& out,
                  std::vector<std::string>& problems) {
  problems.clear();
  const std::string current = CurrentDocumentPath(root);
  if (!PathExists(current)) return Error::make("nothing is published under " + root + " (no " + current + ")");
  std::string envelope;
  Error unreadable = CheckPlaceUnder(root, current);
  if (!unreadable) {
    unreadable = ReadWholeFile(current, kMaxEnvelopeBytes, "larger than a release document may be", envelope);
  }
  if (unreadable) return Error::make(current + ": the published document cannot be read (" + unreadable.text() + ")");
  ReleaseDocument doc;
  if (Error e = ReadRelease(envelope, doc)) {
    return Error::make(current + ": the published document cannot be read (" + e.text() + ")");
  }
  const std::string when = UtcText(doc.ExpiresAt);
  const bool expired = now >= 0 && doc.ExpiresAt <= static_cast<std::uint64_t>(now);
  out << "sequence: " << doc.Sequence << '\n'
      << "launcherVersion: " << doc.LauncherVersion << '\n'
      << "channel: " << doc.Channel << '\n'
      << "rollout: " << doc.RolloutPercent << " %\n"
      << "expiresAt: " << doc.ExpiresAt << (when.empty() ? "" : " (" + when + ")")
      << (expired ? ", expired" : "") << '\n';
  for (const DeltaOffer& d : doc.Deltas) {
    out << "delta: from sequence " << d.Sequence << " (" << d.From << "), " << d.Size << " bytes, " << d.Url
        << '\n';
  }

  if (expired) {
    problems.push_back(current + ": expired; launchers refuse it until the release is signed and published anew");
  }
  if (!publicKeyPath.empty()) {
    Key publicKey;
    if (Error e = ReadPublicKey(publicKeyPath, publicKey)) return e;
    // Judged just before its expiry, so that an expired document is told
    // once, above, and a bad signature or policy besides it.
    const std::int64_t judgedAt =
        expired ? static_cast<std::int64_t>(std::min<std::uint64_t>(doc.ExpiresAt - 1, kMaxJsonInteger)) : now;
    UpdateManifest release;
    if (Error e = Verify(envelope, TrustOnRelease(doc, doc.KeyId, publicKey.get()), judgedAt, release)) {
      problems.push_back(current + ": the launchers would refuse this document: " + e.text());
    }
  }
  // What the launchers download next.
  const UpdateManifest named{doc.LauncherVersion, doc.Sequence, doc.Url, doc.Sha256, doc.Size,
                             doc.RolloutPercent, doc.Deltas};
  CheckServed(root, named, "setup URL", "setup program", problems);
  for (const DeltaOffer& d : named.Deltas) {
    CheckServed(root, named.AsDelta(d), "delta URL", "delta setup program", problems);
  }
  return {};
}

}  // namespace volmar::release
