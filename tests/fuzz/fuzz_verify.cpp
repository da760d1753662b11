// Release document verification on arbitrary input, against fixed trust values
// and a fixed time.
//
// fuzz_verify: the input is the envelope, as the release service would send it.
// fuzz_release (built with VOLMAR_FUZZ_SIGN): the input is the signed release
// itself, wrapped here in an envelope signed with the trusted key, so that the
// fuzzer reaches the policy and address rules behind the signature.
//
// The key pair comes from the file named by VOLMAR_FUZZ_RELEASE_KEY (PEM, made
// by tests/fuzz/run.sh). Stops when an accepted release breaks a rule, when a
// failure has no text, or when a correctly signed envelope fails on its
// signature. Prints the slowest verification at the end.

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "native-launcher/messages.h"
#include "native-launcher/signed_update.h"
#include "internal/release/text.h"
#include "internal/url/url.h"

namespace {

using namespace volmar::launcher;

constexpr std::int64_t kNow = 1800000000;  // 2027-01-15, fixed so that runs repeat
constexpr char kOrigin[] = "https://updates.example.test/";
constexpr char kKeyId[] = "release-2026";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_verify: %s\n", what.c_str());
  std::abort();
}

std::vector<std::uint8_t> BigNumBytes(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) Fail("cannot read the key");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

struct Fixture {
  EVP_PKEY* key = nullptr;
  UpdateTrust trust;
  double slowestMs = 0;
  double totalMs = 0;
  std::uint64_t runs = 0;

  Fixture() {
    const char* path = std::getenv("VOLMAR_FUZZ_RELEASE_KEY");
    if (!path || !*path) Fail("VOLMAR_FUZZ_RELEASE_KEY names no key file");
    BIO* bio = BIO_new_file(path, "r");
    if (!bio || !(key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr))) Fail("cannot read the key file");
    BIO_free(bio);
    trust.Origin = kOrigin;
    trust.KeyId = kKeyId;
    trust.Modulus = BigNumBytes(key, OSSL_PKEY_PARAM_RSA_N);
    trust.Exponent = BigNumBytes(key, OSSL_PKEY_PARAM_RSA_E);
    trust.Channel = "alpha";
    trust.Sequence = 7;
    trust.Version = "0.1.0";
  }
  ~Fixture() {
    std::fprintf(stderr, "fuzz_verify: slowest verification %.3f ms, mean %.3f ms over %llu\n", slowestMs,
                 runs ? totalMs / static_cast<double>(runs) : 0.0, static_cast<unsigned long long>(runs));
    EVP_PKEY_free(key);
  }

  std::string Sign(const std::string& message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    std::size_t length = 0;
    const auto* m = reinterpret_cast<const unsigned char*>(message.data());
    if (EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, key) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(md, nullptr, &length, m, message.size()) != 1)
      Fail("signing failed");
    std::vector<std::uint8_t> sig(length);
    if (EVP_DigestSign(md, sig.data(), &length, m, message.size()) != 1) Fail("signing failed");
    EVP_MD_CTX_free(md);
    sig.resize(length);
    return Base64Encode(sig);
  }
};

Fixture& Fixed() {
  static Fixture f;
  return f;
}

#ifdef VOLMAR_FUZZ_SIGN
std::string Base64Of(const std::string& s) {
  return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
#endif

// What an accepted release must be, whatever the document said.
void CheckAccepted(const UpdateManifest& m, const UpdateTrust& trust) {
  if (m.Sequence < trust.Sequence) Fail("an older release accepted");
  if ((m.Sequence == trust.Sequence) != (m.Version == trust.Version)) Fail("version and sequence disagree");
  if (m.Size < kMinSetupSize || m.Size > kMaxSetupSize) Fail("setup size outside the limits");
  if (!IsLowerHex(m.Sha256, 64)) Fail("setup digest not 64 lowercase hexadecimal characters");
  const auto url = ParseHttpsUrl(m.Url);
  const auto origin = ParseHttpsUrl(trust.Origin);
  if (!url || !origin || !SameAuthority(*url, *origin)) Fail("setup address outside the release service: " + m.Url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = Fixed();
  const std::string input(reinterpret_cast<const char*>(data), size);
#ifdef VOLMAR_FUZZ_SIGN
  if (size > kMaxPayloadBytes) return -1;  // not a release that can be signed into an envelope
  const std::string envelope = "{\"algorithm\":\"RS256\",\"keyId\":\"" + std::string(kKeyId) + "\",\"payload\":\"" +
                               Base64Of(input) + "\",\"signature\":\"" + f.Sign(input) + "\"}";
#else
  const std::string& envelope = input;
#endif

  UpdateManifest out;
  const auto start = std::chrono::steady_clock::now();
  volmar::Error err = Verify(envelope, f.trust, kNow, out);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (ms > f.slowestMs) f.slowestMs = ms;
  f.totalMs += ms;
  ++f.runs;

  if (err) {
    if (err.text().empty()) Fail("failure without a text");
#ifdef VOLMAR_FUZZ_SIGN
    for (const char* t : {volmar::release::text::kInvalidSignedRelease, volmar::release::text::kUnexpectedSigningKey, volmar::release::text::kOversizedBase64,
                          volmar::release::text::kNoncanonicalBase64, volmar::release::text::kInvalidSignatureSize, volmar::release::text::kReleaseSignatureMismatch})
      if (err.text() == t) Fail("a correctly signed envelope failed with \"" + err.text() + "\"");
#endif
    return 0;
  }
  CheckAccepted(out, f.trust);
  return 0;
}
