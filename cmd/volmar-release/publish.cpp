#include "cmd/volmar-release/publish.h"

#include <algorithm>
#include <span>
#include <vector>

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

// A setup program that the document names, the release's own or a delta's:
// the release as a launcher fetching that file sees it, and where it is served.
struct SetupFile {
  UpdateManifest named;
  std::string what;  // its URL in messages: "setup URL" or "delta URL"
  std::string target;
  std::string bytes;  // the bytes placed, proven against `named`
};

// The delta setup programs given, each matched by its bytes to the offer of
// the document that names it: every offer once, and nothing else.
Error MatchDeltas(const std::vector<std::string>& paths, const UpdateManifest& release,
                  std::vector<SetupFile>& out) {
  std::vector<const std::string*> givenFor(release.Deltas.size(), nullptr);
  for (const std::string& path : paths) {
    std::string bytes;
    if (Error e = ReadWholeFile(path, kMaxSetupSize, "larger than the 32 MiB that the launchers accept", bytes)) {
      return e;
    }
    const std::string digest =
        Sha256Hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    std::size_t i = 0;
    while (i < release.Deltas.size() &&
           (release.Deltas[i].Sha256 != digest || release.Deltas[i].Size != bytes.size())) {
      ++i;
    }
    if (i == release.Deltas.size()) {
      return Error::make(path + ": not a delta setup program that the document offers (sha256 " + digest + ")");
    }
    if (givenFor[i] != nullptr) return Error::make(path + ": the same delta setup program as " + *givenFor[i]);
    givenFor[i] = &path;
    const UpdateManifest named = release.AsDelta(release.Deltas[i]);
    if (Error e = ValidateFile(path, named)) {
      return Error::make(path + ": not the delta setup program that the document names: " + e.text());
    }
    out.push_back({named, "delta URL", {}, std::move(bytes)});
  }
  for (std::size_t i = 0; i < release.Deltas.size(); ++i) {
    if (givenFor[i] == nullptr) {
      return Error::make("the document offers the delta from sequence " + std::to_string(release.Deltas[i].Sequence) +
                         " at " + release.Deltas[i].Url + ": give its delta setup program with --delta");
    }
  }
  return {};
}

// What this publish adds to the root. When it is refused after all, each file
// that it placed and each folder that it made goes again, so that the root is
// as it was: no launcher has read a document that names them.
class Additions {
 public:
  explicit Additions(std::string root) : root_(std::move(root)) {}
  Additions(const Additions&) = delete;
  Additions& operator=(const Additions&) = delete;
  ~Additions() {
    if (kept_) return;
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) RemoveFile(*it);
    // A folder after the folders in it: a longer path first.
    std::sort(folders_.begin(), folders_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& folder : folders_) RemoveEmptyFolder(folder);
  }

  // Puts `bytes` at `target`, with the folders on its way, where nothing is:
  // whatever came there since the caller looked stays, and fails this.
  Error Place(const std::string& target, const std::string& bytes) {
    for (std::string folder = FolderOf(target); folder.size() > root_.size() && !PathExists(folder);
         folder = FolderOf(folder)) {
      folders_.push_back(folder);
    }
    if (Error e = MakeFolders(FolderOf(target))) return e;
    if (Error e = PlaceFile(target, bytes, false)) return e;
    files_.push_back(target);
    return {};
  }
  void Keep() { kept_ = true; }

 private:
  std::string root_;
  std::vector<std::string> files_;
  std::vector<std::string> folders_;
  bool kept_ = false;
};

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

Error CheckSetupUrlPath(const std::string& path, const std::string& url, const std::string& what) {
  const std::string document = text::kReleasePath;
  std::string file = path;
  while (file.size() > 1 && file.back() == '/') file.pop_back();
  if (file == document || file.rfind(document + "/", 0) == 0 || document.rfind(file + "/", 0) == 0) {
    return Error::make("the " + what + " names the release document or a folder on its path: " + url);
  }
  return {};
}

Error ServedPath(const std::string& root, const std::string& url, std::string& out, const std::string& what) {
  const auto parsed = launcher::ParseHttpsUrl(url);
  if (!parsed) return Error::make("the envelope's " + what + " is not an https address: " + url);
  const std::string& path = parsed->path;
  if (parsed->hasQuery || path.size() < 2 || path.back() == '/') {
    return Error::make("the envelope's " + what + " must name a file, without a query: " + url);
  }
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    bool plain = !segment.empty() && segment != "." && segment != ".." && segment.front() != '.';
    for (char c : segment) plain = plain && IsPlainSegmentChar(c);
    if (!plain) {
      return Error::make("the envelope's " + what + " path holds a segment that cannot be published as a file: " +
                         url);
    }
    start = end + 1;
  }
  if (Error e = CheckSetupUrlPath(path, url, what)) return e;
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
  std::vector<SetupFile> files = {{release, "setup URL", {}, {}}};
  if (Error e = MatchDeltas(r.deltaPaths, release, files)) return e;

  // Everything in the root that could refuse this publish is looked at before
  // anything is written, so that a refusal leaves the root as it was.
  const std::string current = CurrentDocumentPath(r.root);
  for (SetupFile& f : files) {
    if (Error e = ServedPath(r.root, f.named.Url, f.target, f.what)) return e;
  }
  if (Error e = CheckPlaceUnder(r.root, files[0].target)) return e;
  if (Error e = CheckPlaceUnder(r.root, current)) return e;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const SetupFile& f = files[i];
    for (std::size_t j = 0; j < i; ++j) {
      if (files[j].target == f.target) {
        return Error::make(f.target + ": the document names this path for two setup programs");
      }
    }
    if (i > 0) {
      if (Error e = CheckPlaceUnder(r.root, f.target)) return e;
    }
    if (Error e = CheckPlacedSetup(f.target, f.named)) return e;
  }

  // A published release is never replaced by an older one, nor its sequence
  // reused for another launcher version or setup program: launchers would
  // refuse the first two, and one that took the first program would never be
  // offered the second. The same release may come again, signed anew (a
  // fresh expiry, another rollout percent, other deltas).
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

  // The setup programs first, the document last: a launcher that reads the
  // document always finds the files that it names. The bytes placed are the
  // bytes proven here, whatever happens to the source files meanwhile.
  SetupFile& setup = files[0];
  if (Error e = ReadWholeFile(r.setupPath, kMaxSetupSize, "too large", setup.bytes)) return e;
  const std::string digest = Sha256Hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(setup.bytes.data()), setup.bytes.size()));
  if (setup.bytes.size() != release.Size || digest != release.Sha256) {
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
  for (const SetupFile& f : files) RemoveLeftTemporaryFiles(FolderOf(f.target));
  // A file already at its path (the same release published again, or one
  // whose publish was cut short) is proven to be this one and stays.
  std::vector<const SetupFile*> missing;
  for (const SetupFile& f : files) {
    if (Error e = CheckPlacedSetup(f.target, f.named)) return e;
    if (!PathExists(f.target)) missing.push_back(&f);
  }
  Additions added(r.root);
  for (const SetupFile* f : missing) {
    if (Error e = added.Place(f->target, f->bytes)) return e;
    if (r.afterSetupPlaced) r.afterSetupPlaced(f->target);
  }
  if (r.beforeDocumentPlaced) r.beforeDocumentPlaced();
  if (Error e = PlaceFile(current, envelope, true)) return e;
  added.Keep();
  return {};
}

}  // namespace volmar::release
