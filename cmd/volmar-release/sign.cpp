#include "cmd/volmar-release/sign.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <span>
#include <tuple>
#include <vector>

#include "internal/crypto/sha256.h"
#include "cmd/volmar-release/files.h"
#include "cmd/volmar-release/keys.h"
#include "cmd/volmar-release/publish.h"
#include "cmd/volmar-release/setup_program.h"
#include "internal/release/release.h"
#include "internal/release/text.h"
#include "internal/url/url.h"

namespace volmar::release {

namespace {


// The match is exact and case-sensitive: "Beta" is refused.
bool IsChannel(const std::string& c) { return c == "alpha" || c == "beta" || c == "release"; }

std::string Digest(const std::string& bytes) {
  Sha256 hash;
  hash.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  const auto d = hash.finish();
  return LowerHex(d);
}

// A setup program's members, the release's own or a delta's.
void WriteSetupMembers(rapidjson::Writer<rapidjson::StringBuffer>& w, const std::string& url,
                       const std::string& sha256, std::uint64_t size) {
  w.Key("url");
  w.String(url);
  w.Key("sha256");
  w.String(sha256);
  w.Key("size");
  w.Uint64(size);
}

std::string ReleaseJson(const SignRequest& r, std::uint64_t sequence, const std::string& version,
                        std::uint64_t expiresAt, const std::string& sha256, std::uint64_t size,
                        const std::vector<DeltaOffer>& deltas) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  w.StartObject();
  w.Key("schema");
  w.Uint64(1);
  w.Key("kind");
  w.String("launcher");
  w.Key("platform");
  w.String("windows-x64");
  w.Key("channel");
  w.String(r.channel);
  w.Key("sequence");
  w.Uint64(sequence);
  w.Key("expiresAt");
  w.Uint64(expiresAt);
  w.Key("launcherVersion");
  w.String(version);
  if (r.rolloutPercent) {
    w.Key("rollout");
    w.StartObject();
    w.Key("percent");
    w.Uint64(*r.rolloutPercent);
    w.EndObject();
  }
  w.Key("setup");
  w.StartObject();
  WriteSetupMembers(w, r.url, sha256, size);
  w.EndObject();
  // Without deltas the document is the one that launchers of every age read.
  if (!deltas.empty()) {
    w.Key("deltas");
    w.StartArray();
    for (const DeltaOffer& d : deltas) {
      w.StartObject();
      w.Key("from");
      w.String(d.From);
      w.Key("sequence");
      w.Uint64(d.Sequence);
      WriteSetupMembers(w, d.Url, d.Sha256, d.Size);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out.GetString();
}

// The payload travels as Base64 of the signed bytes rather than as nested JSON, so a reader
// recovers exactly those bytes however it parses the envelope. The final newline lies outside the
// object and is not signed.
std::string EnvelopeJson(const std::string& keyId, const std::string& payload,
                         const std::vector<std::uint8_t>& signature) {
  const std::span<const std::uint8_t> payloadBytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                   payload.size());
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  w.StartObject();
  w.Key("algorithm");
  w.String("RS256");
  w.Key("keyId");
  w.String(keyId);
  w.Key("payload");
  w.String(Base64Encode(payloadBytes));
  w.Key("signature");
  w.String(Base64Encode(signature));
  w.EndObject();
  return std::string(out.GetString()) + "\n";
}

// A setup URL, the release's own or a delta's, as the launchers will judge it
// and the service can serve it; `origin`, when given, is the one they ask.
Error CheckUrl(const std::string& what, const std::string& url, const std::string& origin) {
  const auto parsed = launcher::ParseHttpsUrl(url);
  if (!parsed) {
    return Error::make("the " + what + " must be an https address with a host, without user information or "
                       "fragment: " + url);
  }
  if (Error e = CheckSetupUrlPath(parsed->path, url, what)) return e;
  if (origin.empty()) return {};
  const auto o = launcher::ParseHttpsUrl(origin);
  if (!o || o->path != "/" || o->hasQuery) {
    return Error::make("the origin must be an https address with the path \"/\" and no query: " + origin);
  }
  if (!launcher::SameAuthority(*parsed, *o)) {
    return Error::make("the " + what + " is not on the origin " + origin + ": " + url);
  }
  return {};
}

// The rules of the command line that the launcher would otherwise enforce
// with its own, less telling, message.
Error CheckRequest(const SignRequest& r, std::int64_t now, std::uint64_t& expiresAt) {
  if (!IsChannel(r.channel)) return Error::make("unknown channel \"" + r.channel + "\" (alpha, beta or release)");
  if (r.keyId.empty()) return Error::make("the key id is empty");
  if (r.backupKeyId.empty() != r.backupPublicKeyPath.empty() ||
      (!r.backupPublicKeyPath.empty() && r.publicKeyPath.empty())) {
    return Error::make("a backup key needs its key id, its public key and the public key of the key id");
  }
  if (r.backupKeyId == r.keyId) return Error::make("the backup key id is the key id \"" + r.keyId + "\"");
  if (Error e = CheckUrl("setup URL", r.url, r.origin)) return e;
  if (r.deltas.size() > kMaxDeltas) {
    return Error::make("at most " + std::to_string(kMaxDeltas) + " deltas may be offered with a release");
  }
  // The deltas are fetched from the launchers' origin too; each needs a path
  // of its own, since the service holds one file at each.
  const std::string origin = r.origin.empty() ? launcher::OriginOf(r.url) : r.origin;
  std::vector<std::string> paths = {launcher::ParseHttpsUrl(r.url)->path};
  for (const DeltaToSign& d : r.deltas) {
    if (Error e = CheckUrl("delta URL", d.url, origin)) return e;
    const std::string path = launcher::ParseHttpsUrl(d.url)->path;
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) {
      return Error::make("the delta URL names the path of the setup program or of another delta: " + d.url);
    }
    paths.push_back(path);
  }
  if (r.rolloutPercent && *r.rolloutPercent > kRolloutEveryone) {
    return Error::make("the rollout percent must be from 0 to 100");
  }
  if (r.expiresIn == 0 || now < 0 || r.expiresIn > kMaxJsonInteger - static_cast<std::uint64_t>(now)) {
    return Error::make("the expiry must lie in the future and before 2^53 seconds");
  }
  expiresAt = static_cast<std::uint64_t>(now) + r.expiresIn;
  return {};
}

// A delta setup program as the document offers it.
struct Offered {
  std::string path;
  DeltaOffer offer;
};

// Refuses a delta that rebuilds another release than the full setup
// program's (`identity` at `sequence`), one from the base of an earlier one,
// and one larger than the full setup program: a launcher would take it in
// place of the full one.
Error OfferDelta(const DeltaToSign& d, const std::string& setupPath, const std::string& identity,
                 std::uint64_t sequence, std::uint64_t fullSize, const std::vector<Offered>& earlier,
                 Offered& out) {
  std::string program;
  if (Error e = ReadSetupProgram(d.setupPath, program)) return e;
  payload::DeltaSummary summary;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(program.data()), program.size());
  if (Error e = ReadDeltaSetup(d.setupPath, bytes, summary)) return e;
  const payload::ReleaseName& target = summary.target;
  if (target.identity != identity || static_cast<std::uint64_t>(target.sequence) != sequence) {
    return Error::make(d.setupPath + ": rebuilds sequence " + std::to_string(target.sequence) + " (identity " +
                       target.identity + "), not this release: sequence " + std::to_string(sequence) +
                       " (identity " + identity + ") of " + setupPath);
  }
  const payload::ReleaseName& base = summary.base;
  for (const Offered& o : earlier) {
    if (o.offer.From == base.identity) {
      return Error::make(d.setupPath + ": from the same base as " + o.path + " (sequence " +
                         std::to_string(base.sequence) + ", identity " + base.identity + "); one delta per base");
    }
  }
  if (program.size() > fullSize) {
    return Error::make(d.setupPath + ": larger (" + std::to_string(program.size()) +
                       " bytes) than the full setup program " + setupPath + " (" + std::to_string(fullSize) +
                       " bytes)");
  }
  out.path = d.setupPath;
  out.offer.From = base.identity;
  out.offer.Sequence = static_cast<std::uint64_t>(base.sequence);
  out.offer.Url = d.url;
  out.offer.Sha256 = Digest(program);
  out.offer.Size = program.size();
  return {};
}

}  // namespace

Error Sign(const SignRequest& r, std::int64_t now) {
  std::uint64_t expiresAt = 0;
  if (Error e = CheckRequest(r, now, expiresAt)) return e;

  Key privateKey;
  if (Error e = ReadPrivateKey(r.privateKeyPath, privateKey)) return e;
  Key publicKey, backupKey;
  if (!r.publicKeyPath.empty()) {
    if (Error e = ReadPublicKey(r.publicKeyPath, publicKey)) return e;
  }
  if (!r.backupPublicKeyPath.empty()) {
    if (Error e = ReadPublicKey(r.backupPublicKeyPath, backupKey)) return e;
    // The primary key under a second id: what its private key signs would be
    // named the backup's, and a launcher with the real backup key refuses it.
    if (TrustedKey(backupKey.get(), r.backupKeyId).Modulus == TrustedKey(publicKey.get(), r.keyId).Modulus) {
      return Error::make(r.backupPublicKeyPath + ": the backup key is the same key as " + r.publicKeyPath);
    }
  }
  // The document names the trusted key that the private key belongs to: the
  // launchers verify it with that key's public half.
  bool byBackup = false;
  if (backupKey) {
    byBackup = !CheckKeyPair(r.backupPublicKeyPath, privateKey.get(), backupKey.get());
    if (!byBackup && CheckKeyPair(r.publicKeyPath, privateKey.get(), publicKey.get())) {
      return Error::make(r.privateKeyPath + ": the private key belongs neither to " + r.publicKeyPath + " nor to " +
                         r.backupPublicKeyPath);
    }
  } else if (publicKey) {
    if (Error e = CheckKeyPair(r.publicKeyPath, privateKey.get(), publicKey.get())) return e;
  }

  std::string setup;
  if (Error e = ReadSetupProgram(r.setupPath, setup)) return e;
  payload::Manifest manifest;
  std::string identity;
  const std::span<const std::uint8_t> program(reinterpret_cast<const std::uint8_t*>(setup.data()), setup.size());
  if (Error e = ReadSetupManifest(r.setupPath, program, manifest, identity)) return e;
  if (manifest.Sequence < 1 || static_cast<std::uint64_t>(manifest.Sequence) > kMaxJsonInteger) {
    return Error::make(r.setupPath + ": the payload's sequence " + std::to_string(manifest.Sequence) +
                       " is outside 1 to 2^53 - 1");
  }
  const auto sequence = static_cast<std::uint64_t>(manifest.Sequence);

  std::vector<Offered> offered;
  for (const DeltaToSign& d : r.deltas) {
    Offered o;
    if (Error e = OfferDelta(d, r.setupPath, identity, sequence, setup.size(), offered, o)) return e;
    offered.push_back(std::move(o));
  }
  // The same deltas give the same document, in whatever order they were named.
  std::sort(offered.begin(), offered.end(), [](const Offered& a, const Offered& b) {
    return std::tie(a.offer.Sequence, a.offer.From) < std::tie(b.offer.Sequence, b.offer.From);
  });
  std::vector<DeltaOffer> deltas;
  for (const Offered& o : offered) deltas.push_back(o.offer);

  const std::string releaseJson =
      ReleaseJson(r, sequence, manifest.LauncherVersion, expiresAt, Digest(setup), setup.size(), deltas);
  std::vector<std::uint8_t> signature;
  if (Error e = SignSha256(privateKey.get(), releaseJson, signature)) return e;
  const std::string envelope = EnvelopeJson(byBackup ? r.backupKeyId : r.keyId, releaseJson, signature);

  // The launcher's own verification and file check, as a launcher of this
  // very release would run them; the signing key, or the trusted keys when
  // given, stand for the compiled-in ones.
  UpdateTrust trust;
  trust.Origin = r.origin.empty() ? launcher::OriginOf(r.url) : r.origin;
  trust.KeyId = r.keyId;
  SetTrustKey(publicKey ? publicKey.get() : privateKey.get(), trust);
  if (backupKey) trust.Backup = TrustedKey(backupKey.get(), r.backupKeyId);
  trust.Channel = r.channel;
  trust.Sequence = sequence;
  trust.Version = manifest.LauncherVersion;
  UpdateManifest accepted;
  if (Error e = Verify(envelope, trust, now, accepted)) {
    return Error::make("the launchers would refuse this release: " + e.text());
  }
  if (Error e = ValidateFile(r.setupPath, accepted)) {
    return Error::make("the launchers would refuse this setup program: " + e.text());
  }
  for (const Offered& o : offered) {
    const DeltaOffer* d = accepted.DeltaFrom(o.offer.From);
    const Error e = d == nullptr ? Error::make("not offered") : ValidateFile(o.path, accepted.AsDelta(*d));
    if (e) return Error::make(o.path + ": the launchers would refuse this delta setup program: " + e.text());
  }
  return PlaceFile(r.outPath, envelope, true);
}

}  // namespace volmar::release
