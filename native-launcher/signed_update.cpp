#include "native-launcher/signed_update.h"

#include <array>
#include <cstdint>

#include "internal/crypto/sha256.h"
#include "native-launcher/json.h"
#include "native-launcher/messages.h"
#include "internal/platform/rsa.h"
#include "internal/platform/random.h"
#include "native-launcher/rollout.h"
#include "native-launcher/text.h"
#include "internal/url/url.h"

namespace volmar::launcher {

namespace {

using platform::CancelToken;

constexpr JsonLimits kDocumentLimits{kMaxEnvelopeBytes, kMaxJsonDepth};
constexpr std::chrono::seconds kFetchLimit{15};
constexpr std::chrono::minutes kCheckLimit{3};
constexpr int kEnvelopeResponseTimeoutMs = 15000;
constexpr int kSetupResponseTimeoutMs = 30000;
constexpr int kIoTimeoutMs = 15000;
constexpr std::size_t kEnvelopeChunk = 4096;
constexpr std::size_t kSetupChunk = 65536;

Error Fail(const char* message) { return Error::make(message); }

Error ReadString(const JsonValue& object, const char* name, std::string& out) {
  const JsonValue* v = object.find(name);
  if (v == nullptr) return Fail(text::kMissingReleaseField);
  if (v->kind != JsonValue::Kind::String) return Fail(text::kInvalidReleaseString);
  out = v->text;
  return {};
}

Error ReadInteger(const JsonValue& object, const char* name, std::uint64_t& out) {
  const JsonValue* v = object.find(name);
  if (v == nullptr) return Fail(text::kMissingReleaseField);
  switch (ReadJsonInteger(*v, 1, kMaxJsonInteger, out)) {
    case JsonInteger::Ok:
      return {};
    case JsonInteger::NotInteger:
      return Fail(text::kInvalidReleaseInteger);
    case JsonInteger::OutOfRange:
      break;
  }
  return Fail(text::kInvalidReleaseRange);
}

Error ParseObject(std::string_view bytes, JsonValue& out) {
  if (Error e = ParseJson(bytes, kDocumentLimits, out)) return e;
  if (!out.isObject()) return Fail(text::kExpectedJsonObject);
  return {};
}

// Base64 under the document's rules: the text's length first, then canonical
// form and the decoded size.
Error DecodeBase64Member(const std::string& textValue, std::size_t maxBytes, std::vector<std::uint8_t>& out) {
  if (textValue.size() > kMaxBase64Characters) return Fail(text::kOversizedBase64);
  auto decoded = Base64DecodeCanonical(textValue);
  if (!decoded || decoded->size() > maxBytes) return Fail(text::kNoncanonicalBase64);
  out = std::move(*decoded);
  return {};
}

// Three runs of digits separated by ".", then optionally "-" and one or more
// letters, digits, "." or "-". Matched by hand: std::regex recurses once per
// character and a long version text would exhaust a thread's stack.
bool IsLauncherVersion(const std::string& v) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  for (int run = 0; run < 3; ++run) {
    if (run > 0) {
      if (i == v.size() || v[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    while (i < v.size() && isDigit(v[i])) ++i;
    if (i == start) return false;
  }
  if (i == v.size()) return true;
  if (v[i] != '-' || i + 1 == v.size()) return false;
  for (++i; i < v.size(); ++i) {
    const char c = v[i];
    if (!(isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-')) return false;
  }
  return true;
}

bool IsChannel(const std::string& c) { return c == "alpha" || c == "beta" || c == "release"; }

// "setup-<32 lowercase hex>.part", the name of a download in progress.
constexpr std::string_view kPartPrefix = "setup-";
constexpr std::string_view kPartSuffix = ".part";
std::string PartName(const std::string& id) { return std::string(kPartPrefix) + id + std::string(kPartSuffix); }
bool IsPartName(std::string_view name) {
  return name.size() == kPartPrefix.size() + 32 + kPartSuffix.size() && name.starts_with(kPartPrefix) &&
         name.ends_with(kPartSuffix) && IsLowerHex(name.substr(kPartPrefix.size(), 32), 32);
}

// A download under its temporary name: deleted on every way out of the check,
// an exception included, unless it has been renamed into place.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) {}
  ~PartFile() {
    try {
      if (platform::Exists(path_)) (void)platform::RemoveFile(path_);
    } catch (...) {
      // Out of memory: the next check's sweep takes it.
    }
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

namespace {

// The envelope's four strings (step 2).
struct EnvelopeText {
  std::string algorithm, keyId, payload, signature;
};

Error ReadEnvelope(const std::string& envelope, EnvelopeText& out) {
  JsonValue doc;
  if (Error e = ParseObject(envelope, doc)) return e;
  if (Error e = ReadString(doc, "algorithm", out.algorithm)) return e;
  if (Error e = ReadString(doc, "keyId", out.keyId)) return e;
  if (Error e = ReadString(doc, "payload", out.payload)) return e;
  return ReadString(doc, "signature", out.signature);
}

// `rollout`, optional: an object whose `percent` is an integer from 0 to 100.
// Without it the release is offered to everyone, as launchers that do not know
// the member take it. Other members inside it are ignored, as elsewhere.
bool ReadRollout(const JsonValue& release, std::uint32_t& percent) {
  percent = kRolloutEveryone;
  const JsonValue* rollout = release.find("rollout");
  if (rollout == nullptr) return true;
  if (!rollout->isObject()) return false;
  const JsonValue* value = rollout->find("percent");
  std::uint64_t p = 0;
  if (value == nullptr || ReadJsonInteger(*value, 0, kRolloutEveryone, p) != JsonInteger::Ok) return false;
  percent = static_cast<std::uint32_t>(p);
  return true;
}

// The release's own members (step 7), before its policy is judged; a broken
// `rollout` is a broken rule of that policy.
Error ReadReleaseMembers(const JsonValue& release, ReleaseDocument& out) {
  if (Error e = ReadInteger(release, "sequence", out.Sequence)) return e;
  if (Error e = ReadInteger(release, "expiresAt", out.ExpiresAt)) return e;
  if (Error e = ReadString(release, "launcherVersion", out.LauncherVersion)) return e;
  if (Error e = ReadString(release, "channel", out.Channel)) return e;
  if (Error e = ReadInteger(release, "schema", out.Schema)) return e;
  if (Error e = ReadString(release, "kind", out.Kind)) return e;
  if (Error e = ReadString(release, "platform", out.Platform)) return e;
  if (!ReadRollout(release, out.RolloutPercent)) return Fail(text::kReleasePolicyRejected);
  return {};
}

// The setup program's members (step 8).
Error ReadArtifact(const JsonValue& release, ReleaseDocument& out) {
  const JsonValue* setup = release.find("setup");
  if (setup == nullptr) return Fail(text::kMissingReleaseField);
  if (!setup->isObject()) return Fail(text::kInvalidReleaseArtifact);
  if (Error e = ReadString(*setup, "url", out.Url)) return e;
  if (Error e = ReadString(*setup, "sha256", out.Sha256)) return e;
  return ReadInteger(*setup, "size", out.Size);
}

Error ParsePayload(const std::vector<std::uint8_t>& payload, JsonValue& out) {
  const std::string_view view(reinterpret_cast<const char*>(payload.data()), payload.size());
  return ParseObject(view, out);
}

}  // namespace

Error ReadRelease(const std::string& envelope, ReleaseDocument& out) {
  out = ReleaseDocument{};
  if (envelope.empty() || envelope.size() > kMaxEnvelopeBytes) return Fail(text::kInvalidSignedRelease);
  EnvelopeText parts;
  if (Error e = ReadEnvelope(envelope, parts)) return e;
  std::vector<std::uint8_t> payload;
  if (Error e = DecodeBase64Member(parts.payload, kMaxPayloadBytes, payload)) return e;
  JsonValue release;
  if (Error e = ParsePayload(payload, release)) return e;
  out.KeyId = parts.keyId;
  if (Error e = ReadReleaseMembers(release, out)) return e;
  return ReadArtifact(release, out);
}

Error Verify(const std::string& envelope, const UpdateTrust& trust, std::int64_t now, UpdateManifest& out) {
  // 1. Sizes of what we were given.
  if (envelope.empty() || envelope.size() > kMaxEnvelopeBytes || trust.KeyId.empty() ||
      trust.Modulus.size() < kMinModulusBytes) {
    return Fail(text::kInvalidSignedRelease);
  }

  // 2. The envelope.
  EnvelopeText parts;
  if (Error e = ReadEnvelope(envelope, parts)) return e;

  // 3. Algorithm and key.
  if (parts.algorithm != "RS256" || parts.keyId != trust.KeyId) return Fail(text::kUnexpectedSigningKey);

  // 4. and 5. The signed bytes and the signature.
  std::vector<std::uint8_t> payload, signature;
  if (Error e = DecodeBase64Member(parts.payload, kMaxPayloadBytes, payload)) return e;
  // The signature's size (at most, and exactly, the key's) has its own message.
  if (Error e = DecodeBase64Member(parts.signature, SIZE_MAX, signature)) return e;
  if (signature.size() != trust.Modulus.size()) return Fail(text::kInvalidSignatureSize);

  // 6. The signature.
  bool valid = false;
  if (Error e = platform::VerifyRsaSha256(trust.Modulus, trust.Exponent, payload, signature, valid)) return e;
  if (!valid) return Fail(text::kReleaseSignatureMismatch);

  // 7. The release and its policy.
  JsonValue release;
  if (Error e = ParsePayload(payload, release)) return e;
  ReleaseDocument r;
  if (Error e = ReadReleaseMembers(release, r)) return e;
  const bool policyHolds =
      r.Schema == 1 && r.Kind == "launcher" && r.Platform == "windows-x64" && IsChannel(r.Channel) &&
      r.Channel == trust.Channel && r.Sequence >= trust.Sequence && now >= 0 &&
      r.ExpiresAt > static_cast<std::uint64_t>(now) && IsLauncherVersion(r.LauncherVersion) &&
      (r.Sequence == trust.Sequence ? r.LauncherVersion == trust.Version : r.LauncherVersion != trust.Version);
  if (!policyHolds) return Fail(text::kReleasePolicyRejected);

  // 8. The artifact.
  if (Error e = ReadArtifact(release, r)) return e;
  const auto setupUrl = ParseHttpsUrl(r.Url);
  const auto origin = ParseHttpsUrl(trust.Origin);
  if (!setupUrl || !origin) return Fail(text::kInvalidUpdateUrl);
  if (origin->path != "/" || origin->hasQuery || !SameAuthority(*setupUrl, *origin) || r.Size < kMinSetupSize ||
      r.Size > kMaxSetupSize || !IsLowerHex(r.Sha256, 64)) {
    return Fail(text::kInvalidReleaseArtifact);
  }

  out = UpdateManifest{r.LauncherVersion, r.Sequence, r.Url, r.Sha256, r.Size, r.RolloutPercent};
  return {};
}

Error ValidateFile(const std::string& path, const UpdateManifest& release, platform::CheckedFile& held) {
  bool missing = false, reparse = false;
  if (Error e = held.Open(path, missing, reparse)) return e;
  if (missing || reparse || held.Size() != release.Size) {
    held.Close();
    return Fail(text::kInvalidSetupFile);
  }
  Sha256 hash;
  std::vector<std::uint8_t> buffer(65536);
  std::uint64_t total = 0;
  bool headChecked = false;
  for (;;) {
    std::size_t got = 0;
    if (Error e = held.Read(buffer, got)) {
      held.Close();
      return e;
    }
    if (got == 0) break;
    if (!headChecked) {
      // Size is at least 2, and a first read of a regular file returns at least that.
      if (got < 2 || buffer[0] != 'M' || buffer[1] != 'Z') {
        held.Close();
        return Fail(text::kSetupIsNotPe);
      }
      headChecked = true;
    }
    total += got;
    if (total > release.Size) {
      held.Close();
      return Fail(text::kInvalidSetupFile);
    }
    hash.update(std::span<const std::uint8_t>(buffer.data(), got));
  }
  if (total != release.Size || !headChecked) {
    held.Close();
    return Fail(text::kInvalidSetupFile);
  }
  const auto digest = hash.finish();
  if (LowerHex(digest) != release.Sha256) {
    held.Close();
    return Fail(text::kSetupChecksumMismatch);
  }
  return {};
}

Error ValidateFile(const std::string& path, const UpdateManifest& release) {
  platform::CheckedFile file;
  return ValidateFile(path, release, file);
}

SignedUpdate::SignedUpdate(UpdateTrust trust, std::string home, std::shared_ptr<platform::HttpsClient> http,
                           std::function<std::int64_t()> unixNow)
    : trust_(std::move(trust)),
      home_(std::move(home)),
      cache_(platform::Join(home_, "updates")),
      http_(std::move(http)),
      unixNow_(std::move(unixNow)) {}

namespace {

class EnvelopeSink : public platform::HttpSink {
 public:
  explicit EnvelopeSink(std::string& body) : body_(body) {}
  Error OnResponse(int status, std::optional<std::uint64_t>) override {
    if (status != 200) return Fail(text::kUpdateHttpStatus);
    return {};
  }
  Error OnData(std::span<const std::uint8_t> data) override {
    if (body_.size() + data.size() > kMaxEnvelopeBytes) return Fail(text::kOversizedRelease);
    body_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }

 private:
  std::string& body_;
};

class SetupSink : public platform::HttpSink {
 public:
  SetupSink(platform::NewFile& file, std::uint64_t size) : file_(file), size_(size) {}
  Error OnResponse(int status, std::optional<std::uint64_t> length) override {
    if (status != 200) return Fail(text::kUpdateHttpStatus);
    if (length && *length != size_) return Fail(text::kSetupSizeMismatch);
    return {};
  }
  Error OnData(std::span<const std::uint8_t> data) override {
    total_ += data.size();
    if (total_ > size_) return Fail(text::kOversizedSetup);
    return file_.Write(data);
  }
  std::uint64_t total() const { return total_; }

 private:
  platform::NewFile& file_;
  std::uint64_t size_;
  std::uint64_t total_ = 0;
};

std::string ReleaseUrl(const std::string& originText) {
  // scheme://authority without the origin's "/", then the service path.
  const std::string origin = OriginOf(originText);
  if (origin.empty()) return {};
  return origin.substr(0, origin.size() - 1) + text::kReleasePath;
}

}  // namespace

Error SignedUpdate::FetchEnvelope(const CancelToken& cancel, std::string& envelope) {
  const std::string url = ReleaseUrl(trust_.Origin);
  if (url.empty()) return Fail(text::kInvalidUpdateUrl);
  envelope.clear();
  EnvelopeSink sink(envelope);
  platform::HttpRequest request{url, kEnvelopeResponseTimeoutMs, kIoTimeoutMs, kEnvelopeChunk};
  return http_->Get(request, cancel.Within(kFetchLimit), sink);
}

Error SignedUpdate::PrepareCache() {
  // Refuse before creating anything: a link above the cache would make the
  // creation itself land elsewhere.
  auto anyLink = [](const std::string& path, bool& found) -> Error {
    found = false;
    for (std::string p = path; !p.empty();) {
      platform::EntryKind kind;
      if (Error e = platform::Inspect(p, kind)) return e;
      if (kind == platform::EntryKind::ReparsePoint) {
        found = true;
        return {};
      }
      std::string parent = platform::Parent(p);
      if (parent == p) break;
      p = parent;
    }
    return {};
  };
  bool link = false;
  if (Error e = anyLink(cache_, link)) return e;
  if (link) return Fail(text::kUpdateDirectoryIsLink);
  if (Error e = platform::MakeDirectories(cache_)) return e;
  if (Error e = anyLink(cache_, link)) return e;
  if (link) return Fail(text::kUpdateDirectoryIsLink);
  SweepStaleDownloads();
  return {};
}

void SignedUpdate::SweepStaleDownloads() {
  // Left behind by a run that ended during its download. Another launcher's
  // download in progress is open, and such a file stays.
  std::vector<std::string> names;
  if (platform::ListFolder(cache_, names)) return;
  for (const std::string& name : names) {
    if (IsPartName(name)) (void)platform::RemoveFileNotInUse(platform::Join(cache_, name));
  }
}

Error SignedUpdate::Download(const CancelToken& cancel, const UpdateManifest& release, const std::string& part) {
  platform::NewFile file;
  if (Error e = file.Create(part)) return e;
  SetupSink sink(file, release.Size);
  platform::HttpRequest request{release.Url, kSetupResponseTimeoutMs, kIoTimeoutMs, kSetupChunk};
  if (Error e = http_->Get(request, cancel, sink)) return e;
  if (sink.total() != release.Size) return Fail(text::kIncompleteSetup);
  return file.FlushAndClose();
}

Error SignedUpdate::Check(const CancelToken& outer, bool checkNow, Outcome& outcome, UpdateCandidate& candidate) {
  const CancelToken cancel = outer.Within(kCheckLimit);

  std::string envelope;
  if (Error e = FetchEnvelope(cancel, envelope)) return e;
  if (Error e = cancel.Check()) return e;

  UpdateManifest release;
  if (Error e = Verify(envelope, trust_, unixNow_(), release)) return e;
  if (release.Sequence == trust_.Sequence) {
    outcome = Outcome::Current;
    return {};
  }

  if (Error e = PrepareCache()) return e;
  // The installation's number matters only to a release offered to a share;
  // one offered to everyone leaves the cache as it always did.
  std::uint32_t number = 0;
  if (!checkNow && release.RolloutPercent < kRolloutEveryone) {
    if (Error e = LoadRolloutNumber(cache_, number)) return e;
    if (!RolloutReaches(release.RolloutPercent, number, checkNow)) {
      outcome = Outcome::Current;
      return {};
    }
  }
  const std::string target = platform::Join(cache_, "VOLMAR-Setup-" + release.Sha256 + ".exe");

  platform::EntryKind kind;
  if (Error e = platform::Inspect(target, kind)) return e;
  if (kind == platform::EntryKind::ReparsePoint) return Fail(text::kSetupCacheIsLink);
  if (kind != platform::EntryKind::Missing) {
    if (!ValidateFile(target, release)) {
      candidate = UpdateCandidate{target, release, envelope, checkNow, number};
      outcome = Outcome::Candidate;
      return {};
    }
    // Kept aside, never deleted and never run: someone may want to look at it.
    std::string id;
    if (Error e = platform::NewGuidHex(id)) return e;
    if (Error e = platform::RenameNoReplace(target, platform::Join(cache_, "invalid-" + id + ".cache"))) return e;
  }

  std::string id;
  if (Error e = platform::NewGuidHex(id)) return e;
  const PartFile part(platform::Join(cache_, PartName(id)));
  if (Error e = Download(cancel, release, part.path())) return e;
  if (Error e = ValidateFile(part.path(), release)) return e;
  if (Error e = platform::RenameNoReplace(part.path(), target)) return e;

  candidate = UpdateCandidate{target, release, envelope, checkNow, number};
  outcome = Outcome::Candidate;
  return {};
}

}  // namespace volmar::launcher
