#include "cmd/volmar-release/sign.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <span>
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


bool IsChannel(const std::string& c) { return c == "alpha" || c == "beta" || c == "release"; }

std::string Digest(const std::string& bytes) {
  Sha256 hash;
  hash.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  const auto d = hash.finish();
  return LowerHex(d);
}

std::string ReleaseJson(const SignRequest& r, std::uint64_t sequence, const std::string& version,
                        std::uint64_t expiresAt, const std::string& sha256, std::uint64_t size) {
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
  w.Key("url");
  w.String(r.url);
  w.Key("sha256");
  w.String(sha256);
  w.Key("size");
  w.Uint64(size);
  w.EndObject();
  w.EndObject();
  return out.GetString();
}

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
  const auto url = launcher::ParseHttpsUrl(r.url);
  if (!url) {
    return Error::make("the setup URL must be an https address with a host, without user information or "
                       "fragment: " + r.url);
  }
  if (Error e = CheckSetupUrlPath(url->path, r.url)) return e;
  if (!r.origin.empty()) {
    const auto origin = launcher::ParseHttpsUrl(r.origin);
    if (!origin || origin->path != "/" || origin->hasQuery) {
      return Error::make("the origin must be an https address with the path \"/\" and no query: " + r.origin);
    }
    if (!launcher::SameAuthority(*url, *origin)) {
      return Error::make("the setup URL is not on the origin " + r.origin + ": " + r.url);
    }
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
  if (Error e = ReadWholeFile(r.setupPath, kMaxSetupSize,
                              "larger than the 32 MiB that the launchers accept", setup)) {
    return e;
  }
  if (setup.size() < kMinSetupSize) return Error::make(r.setupPath + ": smaller than 2 bytes");
  if (setup.compare(0, 2, "MZ") != 0) return Error::make(r.setupPath + ": not a Windows program");
  payload::Manifest manifest;
  const std::span<const std::uint8_t> program(reinterpret_cast<const std::uint8_t*>(setup.data()), setup.size());
  if (Error e = ReadSetupManifest(r.setupPath, program, manifest)) return e;
  if (manifest.Sequence < 1 || static_cast<std::uint64_t>(manifest.Sequence) > kMaxJsonInteger) {
    return Error::make(r.setupPath + ": the payload's sequence " + std::to_string(manifest.Sequence) +
                       " is outside 1 to 2^53 - 1");
  }
  const auto sequence = static_cast<std::uint64_t>(manifest.Sequence);

  const std::string releaseJson =
      ReleaseJson(r, sequence, manifest.LauncherVersion, expiresAt, Digest(setup), setup.size());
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
  return PlaceFile(r.outPath, envelope, true);
}

}  // namespace volmar::release
