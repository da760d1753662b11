#include "internal/release/release.h"

#include <cstdint>

#include "internal/crypto/sha256.h"
#include "internal/platform/rsa.h"
#include "internal/release/json.h"
#include "internal/release/messages.h"
#include "internal/release/text.h"
#include "internal/url/url.h"

namespace volmar::release {

namespace {

using launcher::ParseHttpsUrl;
using launcher::SameAuthority;

// Serves both JSON layers. The envelope's byte limit works as a character limit as well, since
// UTF-8 text never has more code points than bytes.
constexpr JsonLimits kDocumentLimits{kMaxEnvelopeBytes, kMaxJsonDepth};

Error Fail(const char* message) { return Error::make(message); }

Error ReadString(const JsonValue& object, const char* name, std::string& out) {
  const JsonValue* v = object.find(name);
  if (v == nullptr) return Fail(text::kMissingReleaseField);
  if (v->kind != JsonValue::Kind::String) return Fail(text::kInvalidReleaseString);
  out = v->text;
  return {};
}

// The lower bound is 1, so a zero sequence, expiry, schema or size is refused as out of range,
// with a different text from a fraction or a string.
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
  // Tested before decoding, so an oversized text costs no decoding work.
  if (textValue.size() > kMaxBase64Characters) return Fail(text::kOversizedBase64);
  auto decoded = Base64DecodeCanonical(textValue);
  // A decoded value above maxBytes gets the same message as malformed base64.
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
  // "1.2.3-beta.1" leaves i at the "-" after three runs; "1.2" fails because the text ends where
  // the second dot is due.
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
  // A "-" must be followed by something, so "1.2.3-" is refused.
  if (v[i] != '-' || i + 1 == v.size()) return false;
  for (++i; i < v.size(); ++i) {
    const char c = v[i];
    if (!(isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-')) return false;
  }
  return true;
}

bool IsChannel(const std::string& c) { return c == "alpha" || c == "beta" || c == "release"; }

}  // namespace

namespace {

// The envelope's four strings (step 2).
struct EnvelopeText {
  std::string algorithm, keyId, payload, signature;
};

// Stops at the first member that is missing or no string, so the order of the reads decides which
// error a faulty envelope reports.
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
  // Read directly and not through ReadInteger, because 0 is a valid percentage here and a fault of
  // any kind gives one and the same refusal.
  if (value == nullptr || ReadJsonInteger(*value, 0, kRolloutEveryone, p) != JsonInteger::Ok) return false;
  percent = static_cast<std::uint32_t>(p);
  return true;
}

// `deltas`, optional: at most kMaxDeltas objects, each from another base (its
// `from` 64 lowercase hex digits, its `sequence` below the release's). Only
// the form is read here; each one's setup members are read with the artifact.
bool ReadDeltaBases(const JsonValue& release, std::uint64_t sequence, std::vector<DeltaOffer>& out) {
  out.clear();
  const JsonValue* deltas = release.find("deltas");
  if (deltas == nullptr) return true;
  if (deltas->kind != JsonValue::Kind::Array || deltas->items.size() > kMaxDeltas) return false;
  for (const JsonValue& item : deltas->items) {
    if (!item.isObject()) return false;
    const JsonValue* from = item.find("from");
    const JsonValue* base = item.find("sequence");
    if (from == nullptr || from->kind != JsonValue::Kind::String || !IsLowerHex(from->text, 64)) return false;
    DeltaOffer offer;
    offer.From = from->text;
    if (base == nullptr || sequence < 2 ||
        ReadJsonInteger(*base, 1, sequence - 1, offer.Sequence) != JsonInteger::Ok) {
      return false;
    }
    for (const DeltaOffer& earlier : out)
      if (earlier.From == offer.From) return false;
    out.push_back(std::move(offer));
  }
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
  if (!ReadDeltaBases(release, out.Sequence, out.Deltas)) return Fail(text::kReleasePolicyRejected);
  return {};
}

// A setup program's `url`, `sha256` and `size`, for the release's own and for
// each delta's.
Error ReadSetupMembers(const JsonValue& setup, std::string& url, std::string& sha256, std::uint64_t& size) {
  if (Error e = ReadString(setup, "url", url)) return e;
  if (Error e = ReadString(setup, "sha256", sha256)) return e;
  return ReadInteger(setup, "size", size);
}

// The setup program's members (step 8).
Error ReadArtifact(const JsonValue& release, ReleaseDocument& out) {
  const JsonValue* setup = release.find("setup");
  if (setup == nullptr) return Fail(text::kMissingReleaseField);
  if (!setup->isObject()) return Fail(text::kInvalidReleaseArtifact);
  if (Error e = ReadSetupMembers(*setup, out.Url, out.Sha256, out.Size)) return e;
  // ReadReleaseMembers has read the form of `deltas`: an array of objects in
  // the order of out.Deltas.
  if (out.Deltas.empty()) return {};
  const JsonValue& deltas = *release.find("deltas");
  for (std::size_t i = 0; i < out.Deltas.size(); ++i) {
    DeltaOffer& d = out.Deltas[i];
    if (Error e = ReadSetupMembers(deltas.items[i], d.Url, d.Sha256, d.Size)) return e;
  }
  return {};
}

// The rules of a setup program's members, for the release's own and each delta's.
Error CheckSetup(const std::string& url, const std::string& sha256, std::uint64_t size, const UpdateTrust& trust) {
  const auto setupUrl = ParseHttpsUrl(url);
  const auto origin = ParseHttpsUrl(trust.Origin);
  if (!setupUrl || !origin) return Fail(text::kInvalidUpdateUrl);
  if (origin->path != "/" || origin->hasQuery || !SameAuthority(*setupUrl, *origin) || size < kMinSetupSize ||
      size > kMaxSetupSize || !IsLowerHex(sha256, 64)) {
    return Fail(text::kInvalidReleaseArtifact);
  }
  return {};
}

Error ParsePayload(const std::vector<std::uint8_t>& payload, JsonValue& out) {
  // The view borrows the payload's bytes for the parse; the tree keeps its own copies of the
  // strings.
  const std::string_view view(reinterpret_cast<const char*>(payload.data()), payload.size());
  return ParseObject(view, out);
}

}  // namespace

// Reports what the document says, without checking signature, key, expiry or policy, so the result
// must not be taken as verified. On failure out may hold the members read so far.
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
  const SigningKey* backup = trust.Backup ? &*trust.Backup : nullptr;
  if (envelope.empty() || envelope.size() > kMaxEnvelopeBytes || trust.KeyId.empty() ||
      trust.Modulus.size() < kMinModulusBytes ||
      (backup != nullptr && (backup->KeyId.empty() || backup->KeyId == trust.KeyId ||
                             backup->Modulus.size() < kMinModulusBytes || backup->Modulus == trust.Modulus))) {
    return Fail(text::kInvalidSignedRelease);
  }

  // 2. The envelope.
  EnvelopeText parts;
  if (Error e = ReadEnvelope(envelope, parts)) return e;

  // 3. Algorithm and key: the envelope's key id picks the one key that must
  // verify it.
  if (parts.algorithm != "RS256") return Fail(text::kUnexpectedSigningKey);
  const std::vector<std::uint8_t>* modulus = &trust.Modulus;
  const std::vector<std::uint8_t>* exponent = &trust.Exponent;
  if (backup != nullptr && parts.keyId == backup->KeyId) {
    modulus = &backup->Modulus;
    exponent = &backup->Exponent;
  } else if (parts.keyId != trust.KeyId) {
    return Fail(text::kUnexpectedSigningKey);
  }

  // 4. and 5. The signed bytes and the signature.
  std::vector<std::uint8_t> payload, signature;
  if (Error e = DecodeBase64Member(parts.payload, kMaxPayloadBytes, payload)) return e;
  // The signature's size (at most, and exactly, the key's) has its own message.
  if (Error e = DecodeBase64Member(parts.signature, SIZE_MAX, signature)) return e;
  if (signature.size() != modulus->size()) return Fail(text::kInvalidSignatureSize);

  // 6. The signature.
  bool valid = false;
  if (Error e = platform::VerifyRsaSha256(*modulus, *exponent, payload, signature, valid)) return e;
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
  if (Error e = CheckSetup(r.Url, r.Sha256, r.Size, trust)) return e;
  for (const DeltaOffer& d : r.Deltas)
    if (Error e = CheckSetup(d.Url, d.Sha256, d.Size, trust)) return e;

  out = UpdateManifest{r.LauncherVersion, r.Sequence, r.Url, r.Sha256, r.Size, r.RolloutPercent, std::move(r.Deltas)};
  return {};
}

std::int64_t JudgementTime(std::optional<std::int64_t> serverDate, std::int64_t builtAt, std::int64_t localNow) {
  if (serverDate && *serverDate >= 0 && *serverDate >= builtAt) return *serverDate;
  return localNow;
}

UpdateManifest UpdateManifest::AsDelta(const DeltaOffer& delta) const {
  return UpdateManifest{Version, Sequence, delta.Url, delta.Sha256, delta.Size, RolloutPercent, {}};
}

const DeltaOffer* UpdateManifest::DeltaFrom(const std::string& from) const {
  for (const DeltaOffer& d : Deltas)
    if (d.From == from) return &d;
  return nullptr;
}

// On success held stays open, read to its end, so the caller can go on with the very file that was
// checked. Once Open has succeeded, each failure closes it before returning.
Error ValidateFile(const std::string& path, const UpdateManifest& release, platform::CheckedFile& held) {
  bool missing = false, reparse = false;
  if (Error e = held.Open(path, missing, reparse)) return e;
  // A wrong size is refused here before any content is read.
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
    // The size was compared before reading, so this stops a file that has grown since, without
    // hashing on without end.
    if (total > release.Size) {
      held.Close();
      return Fail(text::kInvalidSetupFile);
    }
    hash.update(std::span<const std::uint8_t>(buffer.data(), got));
  }
  // Catches a file that came out shorter than announced, and an empty one, whose first bytes were
  // never looked at.
  if (total != release.Size || !headChecked) {
    held.Close();
    return Fail(text::kInvalidSetupFile);
  }
  const auto digest = hash.finish();
  // The comparison is exact text, so the manifest's digest must be lowercase, as Verify demands.
  if (LowerHex(digest) != release.Sha256) {
    held.Close();
    return Fail(text::kSetupChecksumMismatch);
  }
  return {};
}

Error ValidateFile(const std::string& path, const UpdateManifest& release) {
  // The opened file is local to this call. A caller that goes on to use the checked file needs the
  // overload that hands it back.
  platform::CheckedFile file;
  return ValidateFile(path, release, file);
}

}  // namespace volmar::release
