#pragma once
// The release signing key: made, read and used with OpenSSL on the release
// machine. The private key is only ever read from and written to its own file.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/release/release.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace volmar::release {

inline constexpr int kMinKeyBits = 3072;
inline constexpr int kDefaultKeyBits = 4096;
inline constexpr int kMaxKeyBits = 16384;

struct KeyFree {
  void operator()(EVP_PKEY* key) const;
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Makes a new RSA key pair and writes DIR/release-private.pem (owner-only) and
// DIR/release-public.pem; neither may exist yet. Gives the key id.
Error GenerateKeyPair(const std::string& dir, int bits, std::string& keyId);

// An RSA private key of at least kMinKeyBits from a PEM file.
Error ReadPrivateKey(const std::string& path, Key& out);
// An RSA public key of at least kMinKeyBits from a PEM file.
Error ReadPublicKey(const std::string& path, Key& out);
// Succeeds when `publicKey` is the public half of `privateKey`.
Error CheckKeyPair(const std::string& publicPath, EVP_PKEY* privateKey, EVP_PKEY* publicKey);

// The key id that keygen prints: "volmar-" and the first 16 hexadecimal digits
// of the SHA-256 of the public key's DER form.
std::string KeyIdOf(EVP_PKEY* key);

// Modulus and exponent of the key, as the launcher carries them.
void SetTrustKey(EVP_PKEY* key, UpdateTrust& trust);
// The key under `keyId`, as a launcher carries its backup key.
SigningKey TrustedKey(EVP_PKEY* key, const std::string& keyId);

// The PKCS #1 v1.5 signature with SHA-256 of `message`.
Error SignSha256(EVP_PKEY* privateKey, const std::string& message, std::vector<std::uint8_t>& signature);

}  // namespace volmar::release
