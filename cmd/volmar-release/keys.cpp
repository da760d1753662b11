/*
 * Makes, reads and uses RSA keys through OpenSSL. GenerateKeyPair builds both PEM texts in memory
 * before writing either file. Keys read back pass through ReadPem and CheckRsa, which enforce the
 * type and minimum size, and are owned by a Key that frees them. From a loaded key the remaining
 * functions derive its id, the modulus and exponent that launchers check against, or a signature.
 * OpenSSL's error queue is shared by all calls on a thread, so failure paths empty it to keep old
 * errors out of later messages.
 */
#include "cmd/volmar-release/keys.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/crypto/sha256.h"
#include "cmd/volmar-release/files.h"
#include "internal/release/text.h"

namespace volmar::release {

void KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

constexpr char kPrivateName[] = "release-private.pem";
constexpr char kPublicName[] = "release-public.pem";

std::string OpenSslText() {
  // Takes the oldest queued error, usually the root cause, and drops the rest.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Gives the number as big-endian bytes without leading zeros: an exponent of 65537 becomes the
// three bytes 01 00 01, and a 3072-bit modulus takes 384. The result is empty when the key has no
// such parameter.
std::vector<std::uint8_t> BigNumBytes(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  std::vector<std::uint8_t> out;
  if (EVP_PKEY_get_bn_param(key, name, &bn) == 1) {
    out.resize(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
  }
  return out;
}

Error CheckRsa(const std::string& path, EVP_PKEY* key, const char* what) {
  // A null key means that the PEM read failed, so this one message covers an unreadable file as
  // well as a key of another type.
  if (key == nullptr || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    return Error::make(path + ": not an RSA " + what + " in PEM form");
  }
  const int bits = EVP_PKEY_get_bits(key);
  if (bits < kMinKeyBits) {
    return Error::make(path + ": the key has " + std::to_string(bits) + " bits; at least " +
                       std::to_string(kMinKeyBits) + " are required");
  }
  return {};
}

// True when OpenSSL's queue holds an allocation failure; empties the queue.
bool TakeAllocationFailure() {
  bool found = false;
  while (const unsigned long code = ERR_get_error())
    if (ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE) found = true;
  return found;
}

// Reads one PEM object with `read`, refusing a file that cannot be opened. A
// read that failed for want of memory says so rather than blaming the file.
template <typename ReadFn>
Error ReadPem(const std::string& path, const char* what, ReadFn read, Key& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Error::make(path + ": " + (errno == ENOMEM ? "out of memory" : std::strerror(errno)));
  Key key(read(f));
  std::fclose(f);
  // Called after a successful read as well, so that no leftover entry reaches a later OpenSslText.
  // It must come before CheckRsa, which would report a memory shortage as a bad file.
  const bool outOfMemory = TakeAllocationFailure();
  if (key == nullptr && outOfMemory) return Error::make(path + ": out of memory");
  if (Error e = CheckRsa(path, key.get(), what)) return e;
  // Handed over only after the checks: on failure the caller's key is unchanged and the rejected
  // one is freed here.
  out = std::move(key);
  return {};
}

Error PemText(EVP_PKEY* key, bool privatePart, std::string& out) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return Error::make("out of memory");
  // No cipher is passed, so the private key's PEM text is unencrypted and the file's owner-only
  // mode is what restricts access to it.
  const int ok = privatePart ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                             : PEM_write_bio_PUBKEY(bio, key);
  if (ok != 1) {
    BIO_free(bio);
    return Error::make("cannot write the key: " + OpenSslText());
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the text is copied before the BIO is freed.
  out.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return {};
}

}  // namespace

Error GenerateKeyPair(const std::string& dir, int bits, std::string& keyId) {
  // Both bounds are allowed: 3072 and 16384 pass, 3071 is refused.
  if (bits < kMinKeyBits || bits > kMaxKeyBits) {
    return Error::make("the key size must be from " + std::to_string(kMinKeyBits) + " to " +
                       std::to_string(kMaxKeyBits) + " bits, not " + std::to_string(bits));
  }
  const std::string privatePath = dir + "/" + kPrivateName;
  const std::string publicPath = dir + "/" + kPublicName;
  // Both refused before anything is made: a pair is never half replaced.
  for (const std::string& p : {privatePath, publicPath}) {
    if (PathExists(p)) return Error::make(p + ": already exists; refusing to overwrite a key");
  }
  if (Error e = MakeOwnerOnlyFolder(dir)) return e;

  Key key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) return Error::make("cannot make an RSA key: " + OpenSslText());
  std::string privatePem, publicPem;
  // Both conversions come before the first write, so a failure in either leaves no key file
  // behind.
  if (Error e = PemText(key.get(), true, privatePem)) return e;
  if (Error e = PemText(key.get(), false, publicPem)) return e;

  // WriteNewFile itself refuses an existing file, which covers one that appeared after the check
  // above.
  if (Error e = WriteNewFile(privatePath, privatePem, 0600)) return e;
  if (Error e = WriteNewFile(publicPath, publicPem, 0644)) {
    ::unlink(privatePath.c_str());  // a private key without its public half helps nobody
    return e;
  }
  // Overwrites the private text before its memory is released; a plain memset there could be
  // optimised away.
  OPENSSL_cleanse(privatePem.data(), privatePem.size());
  keyId = KeyIdOf(key.get());
  return {};
}

Error ReadPrivateKey(const std::string& path, Key& out) {
  // A string as the last argument serves as the passphrase, so OpenSSL does not prompt for one at
  // the terminal.
  return ReadPem(path, "private key",
                 [](FILE* f) { return PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char*>("")); }, out);
}

Error ReadPublicKey(const std::string& path, Key& out) {
  return ReadPem(path, "public key", [](FILE* f) { return PEM_read_PUBKEY(f, nullptr, nullptr, nullptr); }, out);
}

Error CheckKeyPair(const std::string& publicPath, EVP_PKEY* privateKey, EVP_PKEY* publicKey) {
  // Only 1 means equal; 0 and the negative results for keys that cannot be compared are refused
  // alike.
  if (EVP_PKEY_eq(privateKey, publicKey) != 1) {
    ERR_clear_error();
    return Error::make(publicPath + ": the public key does not belong to the private key");
  }
  return {};
}

// Only the public part is encoded, so a key pair and its public key alone give the same id. The
// first 8 digest bytes become 16 digits, 23 characters with the prefix. An encoding failure gives
// an empty string, not an Error.
std::string KeyIdOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which is freed once hashed.
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return {};
  Sha256 hash;
  hash.update(std::span<const std::uint8_t>(der, static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  const auto digest = hash.finish();
  return "volmar-" + LowerHex(std::span<const std::uint8_t>(digest.data(), 8));
}

// Fills only these two fields; TrustOnRelease sets the origin, key id, channel, sequence and
// version around this call.
void SetTrustKey(EVP_PKEY* key, UpdateTrust& trust) {
  trust.Modulus = BigNumBytes(key, OSSL_PKEY_PARAM_RSA_N);
  trust.Exponent = BigNumBytes(key, OSSL_PKEY_PARAM_RSA_E);
}

SigningKey TrustedKey(EVP_PKEY* key, const std::string& keyId) {
  return SigningKey{keyId, BigNumBytes(key, OSSL_PKEY_PARAM_RSA_N), BigNumBytes(key, OSSL_PKEY_PARAM_RSA_E)};
}

Error SignSha256(EVP_PKEY* privateKey, const std::string& message, std::vector<std::uint8_t>& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return Error::make("out of memory");
  EVP_PKEY_CTX* pctx = nullptr;
  std::size_t length = 0;
  // The chain stops at the first failing step. Its last call passes no buffer and only asks for
  // the greatest signature length. pctx belongs to ctx and is not freed separately.
  bool ok = EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, privateKey) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(ctx, signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                        message.size()) == 1;
    // The second call stores the length actually written, which may be below the greatest, so the
    // buffer is trimmed to it.
    signature.resize(length);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Error::make("cannot sign: " + OpenSslText());
  return {};
}

}  // namespace volmar::release
