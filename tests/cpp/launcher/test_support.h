#pragma once
// Keys, signed release documents and temporary folders for the launcher tests.
// Keys are made with OpenSSL when the tests run; nothing secret is stored.

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "native-launcher/signed_update.h"

namespace volmar::launcher::testing {

// RSA keys made once per test program.
EVP_PKEY* ReleaseKey();  // 3072 bits: the trusted key
EVP_PKEY* BackupKey();   // 3072 bits: the trusted backup key
EVP_PKEY* OtherKey();    // 3072 bits: a stranger's key
EVP_PKEY* ShortKey();    // 2048 bits
EVP_PKEY* LongKey();     // 4096 bits

UpdateTrust TrustFor(EVP_PKEY* key);
// `key` as a launcher's backup key, under kBackupKeyId.
SigningKey BackupFor(EVP_PKEY* key);

// Base64 of the PKCS #1 v1.5 / SHA-256 signature of `message`.
std::string SignBase64(EVP_PKEY* key, const std::string& message);
std::string Base64(const std::string& bytes);

// An ordered list of JSON members, values as raw JSON text.
using Members = std::vector<std::pair<std::string, std::string>>;
void Set(Members& m, const std::string& name, const std::string& rawValue);
void Remove(Members& m, const std::string& name);
std::string ToJson(const Members& m);
std::string Quote(const std::string& s);

inline constexpr char kOrigin[] = "https://updates.example.test/";
inline constexpr char kKeyId[] = "release-2026";
inline constexpr char kBackupKeyId[] = "release-2026-backup";

struct ReleaseSpec {
  std::uint64_t sequence = 8;
  std::string version = "0.2.0";
  std::int64_t expiresAt = 0;  // 0: now + one hour
  std::string url = "https://updates.example.test/files/VOLMAR-Setup-0.2.0.exe";
  std::string sha256 = std::string(64, 'a');
  std::uint64_t size = 1048576;
  std::string channel = "alpha";
  std::string rollout;  // the `rollout` member as raw JSON; empty: none
  std::string deltas;   // the `deltas` member as raw JSON; empty: none
};
Members ReleaseMembers(const ReleaseSpec& spec);
Members SetupMembers(const ReleaseSpec& spec);

// The release JSON with `setup` put in as an object.
std::string ReleaseJson(Members release, const Members& setup);

// An envelope whose payload is `payload`, signed with `key`, naming `keyId`.
Members EnvelopeMembers(const std::string& payload, EVP_PKEY* key, const std::string& keyId = kKeyId);
std::string SignedEnvelope(const std::string& payload, EVP_PKEY* key = nullptr);

// One offer of `deltas` as raw JSON.
struct DeltaSpec {
  std::string from;  // the base release's identity
  std::uint64_t sequence = 7;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};
std::string DeltasJson(const std::vector<DeltaSpec>& offers);

// A release installed in `home` as the update chain leaves one: `files`
// (payload paths and their bytes) under `app`, their manifest
// `app/volmar-payload.json` and the active marker naming the release. Gives
// the release's identity, the SHA-256 of the manifest's bytes.
std::string InstallRelease(const std::string& home, std::uint64_t sequence,
                           const std::vector<std::pair<std::string, std::string>>& files);

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteBytes(const std::string& path, const std::string& bytes);
std::string ReadBytes(const std::string& path);
std::string Sha256HexOf(const std::string& bytes);

}  // namespace volmar::launcher::testing
