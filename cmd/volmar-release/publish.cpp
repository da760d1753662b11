#include "cmd/volmar-release/publish.h"

#include <span>

#include "internal/crypto/sha256.h"
#include "internal/release/messages.h"
#include "cmd/volmar-release/files.h"
#include "cmd/volmar-release/keys.h"
#include "internal/release/release.h"
#include "internal/release/text.h"
#include "internal/url/url.h"

namespace volmar::release {

namespace {

// Beside the document; its leading dot keeps it out of every setup URL.
constexpr char kLockName[] = ".volmar-release.lock";

bool IsPlainSegmentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

Error ReadEnvelope(const std::string& path, std::string& out) {
  return ReadWholeFile(path, kMaxEnvelopeBytes, "larger than a release document may be", out);
}

// A setup program already at its path (the same release published again, or
// one whose publish was cut short) must be this very file.
Error CheckPlacedSetup(const std::string& target, const UpdateManifest& release) {
  if (!PathExists(target)) return {};
  if (Error e = ValidateFile(target, release)) {
    return Error::make(target + ": already holds another file (" + e.text() + "); refusing to replace it");
  }
  return {};
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// The next launchers to read the new document are those on the published
// release: they follow its channel, live on its origin and hold its sequence
// and version. A document that they would refuse strands every one of them
// until yet another release comes, so it is refused here, naming the rule.
Error CheckReadableByPublishedLaunchers(const std::string& envelope, const ReleaseDocument& doc,
                                        const ReleaseDocument& before, const Key& publicKey, std::int64_t now) {
  const std::string published = "the published release (sequence " + std::to_string(before.Sequence) + ")";
  if (doc.Channel != before.Channel) {
    return Error::make("channel " + doc.Channel + " differs from " + published + "'s channel " + before.Channel +
                       ": its launchers follow " + before.Channel + " and would refuse this document");
  }
  if (launcher::OriginOf(doc.Url) != launcher::OriginOf(before.Url)) {
    return Error::make("the setup URL's origin " + launcher::OriginOf(doc.Url) + " differs from " + published +
                       "'s origin " + launcher::OriginOf(before.Url) +
                       ": its launchers ask that origin and would refuse this document");
  }
  if (doc.Sequence > before.Sequence && doc.LauncherVersion == before.LauncherVersion) {
    return Error::make("sequence " + std::to_string(doc.Sequence) + " has the launcher version " +
                       doc.LauncherVersion + " of " + published +
                       ": its launchers would refuse a newer release with their own version; raise the version");
  }
  UpdateManifest release;
  if (Error e = Verify(envelope, TrustOnRelease(before, doc.KeyId, publicKey.get()), now, release)) {
    return Error::make("the launchers on " + published + " would refuse this document: " + e.text());
  }
  return {};
}

}  // namespace

std::string CurrentDocumentPath(const std::string& root) { return root + text::kReleasePath; }

UpdateTrust TrustOnRelease(const ReleaseDocument& installed, const std::string& keyId, EVP_PKEY* publicKey) {
  UpdateTrust trust;
  trust.Origin = launcher::OriginOf(installed.Url);
  trust.KeyId = keyId;
  SetTrustKey(publicKey, trust);
  trust.Channel = installed.Channel;
  trust.Sequence = installed.Sequence;
  trust.Version = installed.LauncherVersion;
  return trust;
}

Error CheckSetupUrlPath(const std::string& path, const std::string& url) {
  const std::string document = text::kReleasePath;
  std::string file = path;
  while (file.size() > 1 && file.back() == '/') file.pop_back();
  if (file == document || file.rfind(document + "/", 0) == 0 || document.rfind(file + "/", 0) == 0) {
    return Error::make("the setup URL names the release document or a folder on its path: " + url);
  }
  return {};
}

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
  if (Error e = CheckSetupUrlPath(path, url)) return e;
  out = root + path;
  return {};
}

Error Publish(const PublishRequest& r, std::int64_t now) {
  std::string envelope;
  if (Error e = ReadEnvelope(r.envelopePath, envelope)) return e;
  ReleaseDocument doc;
  if (Error e = ReadRelease(envelope, doc)) {
    return Error::make(r.envelopePath + ": not a release document: " + e.text());
  }

  // The document as a launcher that trusts this key and follows its channel
  // sees it, at the release's own sequence: signature, policy and expiry.
  Key publicKey;
  if (Error e = ReadPublicKey(r.publicKeyPath, publicKey)) return e;
  UpdateManifest release;
  if (Error e = Verify(envelope, TrustOnRelease(doc, doc.KeyId, publicKey.get()), now, release)) {
    return Error::make(r.envelopePath + ": the launchers would refuse this document: " + e.text());
  }
  if (Error e = ValidateFile(r.setupPath, release)) {
    return Error::make(r.setupPath + ": not the setup program that the document names: " + e.text());
  }

  std::string target;
  if (Error e = ServedPath(r.root, release.Url, target)) return e;
  // Everything in the root that could refuse this publish is looked at before
  // anything is written, so that a refusal leaves the root as it was.
  const std::string current = CurrentDocumentPath(r.root);
  if (Error e = CheckPlaceUnder(r.root, target)) return e;
  if (Error e = CheckPlaceUnder(r.root, current)) return e;
  if (Error e = CheckPlacedSetup(target, release)) return e;

  // A published release is never replaced by an older one, nor its sequence
  // reused for another launcher version or setup program: launchers would
  // refuse the first two, and one that took the first program would never be
  // offered the second. The same release may come again, signed anew (a
  // fresh expiry, another rollout percent).
  std::string published;
  if (PathExists(current)) {
    if (Error e = ReadEnvelope(current, published)) return e;
    ReleaseDocument before;
    if (Error e = ReadRelease(published, before)) {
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
    if (Error e = CheckReadableByPublishedLaunchers(envelope, doc, before, publicKey, now)) return e;
  }

  // The setup program first, the document last: a launcher that reads the
  // document always finds the file that it names. The bytes placed are the
  // bytes proven here, whatever happens to the source file meanwhile.
  std::string setup;
  if (Error e = ReadWholeFile(r.setupPath, kMaxSetupSize, "too large", setup)) return e;
  Sha256 hash;
  hash.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(setup.data()), setup.size()));
  const auto digest = hash.finish();
  if (setup.size() != release.Size || LowerHex(digest) != release.Sha256) {
    return Error::make(r.setupPath + ": changed while it was being published");
  }

  // Publishes into one root take turns: each holds the lock beside the
  // document until its own document is in place, and under it first checks
  // that the document there is still the one judged above. Without that, a
  // slower publish of an older release could put its document over a newer one.
  if (Error e = MakeFolders(FolderOf(current))) return e;
  ExclusiveLock lock;
  bool busy = false;
  if (Error e = lock.TryTake(FolderOf(current) + "/" + kLockName, busy)) return e;
  if (busy) return Error::make("another publish into " + r.root + " is running; publish again when it has finished");
  std::string stillPublished;
  if (PathExists(current)) {
    if (Error e = ReadEnvelope(current, stillPublished)) return e;
  }
  if (stillPublished != published) {
    return Error::make(current + ": replaced by another publish meanwhile; publish again to check against it");
  }
  // What a publish cut short left behind goes now, while no other can be writing.
  RemoveLeftTemporaryFiles(FolderOf(current));
  RemoveLeftTemporaryFiles(FolderOf(target));
  if (Error e = CheckPlacedSetup(target, release)) return e;
  if (Error e = MakeFolders(FolderOf(target))) return e;
  if (!PathExists(target)) {
    if (Error e = PlaceFile(target, setup, false)) return e;
  }
  if (r.beforeDocumentPlaced) r.beforeDocumentPlaced();
  return PlaceFile(current, envelope, true);
}

}  // namespace volmar::release
