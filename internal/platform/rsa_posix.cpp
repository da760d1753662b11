// RSA PKCS #1 v1.5 / SHA-256 signature check with OpenSSL's libcrypto.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

#include "internal/platform/rsa.h"

namespace volmar::platform {

namespace {
// The free function is a template argument, so each OpenSSL type gets its own deleter and the
// pointer carries no extra state.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
}  // namespace

// Builds a public key from the two numbers, then lets EVP_DigestVerify hash the message and check
// the signature in one step. The owning pointers free whatever was made on every return.
Error VerifyRsaSha256(std::span<const std::uint8_t> modulus, std::span<const std::uint8_t> exponent,
                      std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                      bool& valid) {
  // Set first, so each error return leaves it false.
  valid = false;
  BigNum n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  BigNum e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  // The builder refers to the numbers without copying them, so n and e must live until
  // OSSL_PARAM_BLD_to_param has run.
  if (!n || !e || !builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return Error::make("RSA key parameters could not be built");
  }
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  KeyContext fromData(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !fromData || EVP_PKEY_fromdata_init(fromData.get()) <= 0 ||
      EVP_PKEY_fromdata(fromData.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return Error::make("RSA public key could not be imported");
  }
  // EVP_PKEY_fromdata hands over a new key through raw; from here on it is owned and freed.
  Key key(raw);
  DigestContext md(EVP_MD_CTX_new());
  // This context belongs to md and goes with it, so it is held as a plain pointer and must not be
  // freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
    return Error::make("RSA verification could not be set up");
  }
  // 1: valid; 0 or a negative value: the signature does not verify.
  valid = EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  return {};
}

}  // namespace volmar::platform
