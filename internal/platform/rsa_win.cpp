// RSA PKCS #1 v1.5 / SHA-256 signature check with CNG.
#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "internal/crypto/sha256.h"
#include "internal/platform/rsa.h"

namespace volmar::platform {

namespace {
// Differs from zero, the one status taken as proof, so a wrong signature ends with valid false.
constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);  // STATUS_INVALID_SIGNATURE
}

// The Error result tells only whether the check could be run: no provider, or a key that would not
// import. A signature that does not verify still returns success with valid false, so a caller
// must test both.
Error VerifyRsaSha256(std::span<const std::uint8_t> modulus, std::span<const std::uint8_t> exponent,
                      std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                      bool& valid) {
  valid = false;
  // BCRYPT_RSAKEY_BLOB, then the exponent and the modulus, both big-endian.
  std::vector<std::uint8_t> blob(sizeof(BCRYPT_RSAKEY_BLOB) + exponent.size() + modulus.size());
  // The header occupies the start of the same buffer. With a 3-byte exponent and a 256-byte
  // modulus the blob is 24 + 3 + 256 = 283 bytes, the exponent at offset 24 and the modulus at 27.
  auto* header = reinterpret_cast<BCRYPT_RSAKEY_BLOB*>(blob.data());
  header->Magic = BCRYPT_RSAPUBLIC_MAGIC;
  header->BitLength = static_cast<ULONG>(modulus.size() * 8);
  header->cbPublicExp = static_cast<ULONG>(exponent.size());
  header->cbModulus = static_cast<ULONG>(modulus.size());
  // A public key blob carries no primes, so both lengths are zero.
  header->cbPrime1 = header->cbPrime2 = 0;
  std::copy(exponent.begin(), exponent.end(), blob.begin() + sizeof(BCRYPT_RSAKEY_BLOB));
  std::copy(modulus.begin(), modulus.end(), blob.begin() + sizeof(BCRYPT_RSAKEY_BLOB) + exponent.size());

  BCRYPT_ALG_HANDLE algorithm = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_RSA_ALGORITHM, nullptr, 0);
  if (status != 0) return Error::make("CNG RSA provider unavailable", static_cast<std::uint32_t>(status));
  BCRYPT_KEY_HANDLE key = nullptr;
  status = BCryptImportKeyPair(algorithm, nullptr, BCRYPT_RSAPUBLIC_BLOB, &key, blob.data(),
                               static_cast<ULONG>(blob.size()), 0);
  // No key exists after a failed import, so only the provider is closed here.
  if (status != 0) {
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return Error::make("RSA public key could not be imported", static_cast<std::uint32_t>(status));
  }
  Sha256 hash;
  hash.update(message);
  auto digest = hash.finish();
  // CNG is handed the digest, not the message. The padding info names the hash, so the algorithm
  // identifier inside the PKCS #1 block must be that of SHA-256 too.
  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
  status = BCryptVerifySignature(key, &padding, digest.data(), static_cast<ULONG>(digest.size()),
                                 const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()),
                                 BCRYPT_PAD_PKCS1);
  // The key goes before the provider it was imported through.
  BCryptDestroyKey(key);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  // STATUS_INVALID_SIGNATURE, like any other refusal, leaves it unproven.
  (void)kInvalidSignature;
  valid = status == 0;
  return {};
}

}  // namespace volmar::platform
