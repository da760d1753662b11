#include "native-launcher/release/publish.h"

#include <span>

#include "internal/crypto/sha256.h"
#include "native-launcher/messages.h"
#include "native-launcher/release/files.h"
#include "native-launcher/release/keys.h"
#include "native-launcher/signed_update.h"
#include "native-launcher/text.h"
#include "native-launcher/url.h"

namespace volmar::release {

namespace {

bool IsPlainSegmentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// The file under the root that a web server serves for the URL's path. Only
// plain segments: no escapes that a server would decode, no "." or "..", no
// query, nothing that could name a place outside the root or the document.
Error ServedPath(const std::string& root, const std::string& url, std::string& out) {
  const auto parsed = launcher::ParseHttpsUrl(url);
  if (!parsed) return Error::make("the envelope's setup URL is not an https address: " + url);
  const std::string& path = parsed->path;
  if (parsed->hasQuery || path.size() < 2 || path.back() == '/') {
    return Error::make("the envelope's setup URL must name a file, without a query: " + url);
  }
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    bool plain = !segment.empty() && segment != "." && segment != ".." && segment.front() != '.';
    for (char c : segment) plain = plain && IsPlainSegmentChar(c);
    if (!plain) {
      return Error::make("the envelope's setup URL path holds a segment that cannot be published as a file: " +
                         url);
    }
    start = end + 1;
  }
  if (path.rfind(std::string(launcher::text::kReleasePath) + "/", 0) == 0 ||
      path == launcher::text::kReleasePath) {
    return Error::make("the envelope's setup URL names the release document itself: " + url);
  }
  out = root + path;
  return {};
}

Error ReadEnvelope(const std::string& path, std::string& out) {
  return ReadWholeFile(path, launcher::kMaxEnvelopeBytes, "larger than a release document may be", out);
}

}  // namespace

std::string CurrentDocumentPath(const std::string& root) { return root + launcher::text::kReleasePath; }

Error Publish(const PublishRequest& r, std::int64_t now) {
  std::string envelope;
  if (Error e = ReadEnvelope(r.envelopePath, envelope)) return e;
  launcher::ReleaseDocument doc;
  if (Error e = launcher::ReadRelease(envelope, doc)) {
    return Error::make(r.envelopePath + ": not a release document: " + e.text());
  }

  // The document as a launcher that trusts this key and follows its channel
  // sees it, at the release's own sequence: signature, policy and expiry.
  Key publicKey;
  if (Error e = ReadPublicKey(r.publicKeyPath, publicKey)) return e;
  launcher::UpdateTrust trust;
  trust.Origin = launcher::OriginOf(doc.Url);
  trust.KeyId = doc.KeyId;
  SetTrustKey(publicKey.get(), trust);
  trust.Channel = doc.Channel;
  trust.Sequence = doc.Sequence;
  trust.Version = doc.LauncherVersion;
  launcher::UpdateManifest release;
  if (Error e = launcher::Verify(envelope, trust, now, release)) {
    return Error::make(r.envelopePath + ": the launchers would refuse this document: " + e.text());
  }
  if (Error e = launcher::ValidateFile(r.setupPath, release)) {
    return Error::make(r.setupPath + ": not the setup program that the document names: " + e.text());
  }

  std::string target;
  if (Error e = ServedPath(r.root, release.Url, target)) return e;

  // A published release is never replaced by an older one, nor its sequence
  // reused for another launcher version or setup program: launchers would
  // refuse the first two, and one that took the first program would never be
  // offered the second. The same release may come again, signed anew (a
  // fresh expiry, another rollout percent).
  const std::string current = CurrentDocumentPath(r.root);
  if (PathExists(current)) {
    std::string published;
    if (Error e = ReadEnvelope(current, published)) return e;
    launcher::ReleaseDocument before;
    if (Error e = launcher::ReadRelease(published, before)) {
      return Error::make(current + ": the published document cannot be read (" + e.text() +
                         "); refusing to replace it");
    }
    if (doc.Sequence < before.Sequence) {
      return Error::make("sequence " + std::to_string(doc.Sequence) + " is lower than the published " +
                         std::to_string(before.Sequence));
    }
    if (doc.Sequence == before.Sequence && doc.LauncherVersion != before.LauncherVersion) {
      return Error::make("sequence " + std::to_string(doc.Sequence) + " is already published for version " +
                         before.LauncherVersion);
    }
    if (doc.Sequence == before.Sequence && (doc.Sha256 != before.Sha256 || doc.Size != before.Size)) {
      return Error::make("sequence " + std::to_string(doc.Sequence) +
                         " is already published with another setup program (sha256 " + before.Sha256 + ")");
    }
  }

  // The setup program first, the document last: a launcher that reads the
  // document always finds the file that it names. The bytes placed are the
  // bytes proven here, whatever happens to the source file meanwhile.
  std::string setup;
  if (Error e = ReadWholeFile(r.setupPath, launcher::kMaxSetupSize, "too large", setup)) return e;
  Sha256 hash;
  hash.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(setup.data()), setup.size()));
  const auto digest = hash.finish();
  if (setup.size() != release.Size || launcher::LowerHex(digest) != release.Sha256) {
    return Error::make(r.setupPath + ": changed while it was being published");
  }
  const std::string targetFolder = target.substr(0, target.find_last_of('/'));
  if (Error e = MakeFolders(targetFolder)) return e;
  if (PathExists(target)) {
    // Already there (the same release published again): it must be this file.
    if (Error e = launcher::ValidateFile(target, release)) {
      return Error::make(target + ": already holds another file (" + e.text() + "); refusing to replace it");
    }
  } else if (Error e = PlaceFile(target, setup, false)) {
    return e;
  }
  if (Error e = MakeFolders(current.substr(0, current.find_last_of('/')))) return e;
  return PlaceFile(current, envelope, true);
}

}  // namespace volmar::release
