// libcrypto's SHA-256 through its direct interface rather than EVP: the EVP
// form looks the implementation up among the providers (some milliseconds at
// the first hash of a process, and a lock that every thread hashing at once
// then waits on), while this one goes straight to the same machine code
// (SHA extensions where the processor has them). The direct interface is
// marked deprecated in OpenSSL 3 but still part of it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "internal/crypto/sha256.h"

namespace volmar {

struct Sha256::Impl {
  SHA256_CTX ctx;
  bool finished = false;
  std::array<std::uint8_t, 32> digest{};
};

namespace {
// A digest that silently came out wrong would be worse than no program at
// all: every failure of the library while hashing ends the process.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "VOLMAR: SHA-256: %s failed\n", what);
  std::abort();
}
}  // namespace

// Making the object is an allocation: when it fails, memory has run out, and
// that is reported as such to a caller that can end the run cleanly.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (SHA256_Init(&impl_->ctx) != 1) Fatal("SHA256_Init");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  if (!impl_ || impl_->finished || data.empty()) return;
  if (SHA256_Update(&impl_->ctx, data.data(), data.size()) != 1) Fatal("SHA256_Update");
}

std::array<std::uint8_t, 32> Sha256::finish() {
  if (!impl_) return {};
  if (!impl_->finished) {
    if (SHA256_Final(impl_->digest.data(), &impl_->ctx) != 1) Fatal("SHA256_Final");
    impl_->finished = true;
  }
  return impl_->digest;
}

}  // namespace volmar
