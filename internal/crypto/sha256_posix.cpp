#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "internal/crypto/sha256.h"

namespace volmar {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
  std::array<std::uint8_t, 32> digest{};
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

namespace {
// A digest that silently came out wrong would be worse than no program at
// all: every failure of the library while hashing ends the process. Making
// the context, and starting it (the first start also loads the
// implementation), are allocations: when they fail, memory has run out, and
// that is reported as such to a caller that can end the run cleanly.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "VOLMAR: SHA-256: %s failed\n", what);
  std::abort();
}
}  // namespace

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  if (!impl_ || impl_->finished || data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) Fatal("EVP_DigestUpdate");
}

std::array<std::uint8_t, 32> Sha256::finish() {
  if (!impl_) return {};
  if (!impl_->finished) {
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, impl_->digest.data(), &n) != 1 || n != 32) Fatal("EVP_DigestFinal_ex");
    impl_->finished = true;
  }
  return impl_->digest;
}

}  // namespace volmar
