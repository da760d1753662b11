#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "internal/crypto/sha256.h"

namespace volmar {

namespace {
// A digest that silently came out wrong would be worse than no program at
// all: every failure of CNG here ends the process.
[[noreturn]] void Fatal(const char* what, NTSTATUS status) {
  std::fprintf(stderr, "VOLMAR: SHA-256: %s failed (0x%08lx)\n", what, static_cast<unsigned long>(status));
  std::abort();
}

// Opening the provider and making a hash object allocate: when they fail for
// want of memory, that is reported as such to a caller that can end the run
// cleanly.
[[noreturn]] void CannotCreate(const char* what, NTSTATUS status) {
  constexpr NTSTATUS kNoMemory = static_cast<NTSTATUS>(0xC0000017L);  // STATUS_NO_MEMORY
  if (status == kNoMemory) throw std::bad_alloc();
  Fatal(what, status);
}

BCRYPT_ALG_HANDLE Algorithm() {
  // Opened once and kept for the life of the process.
  static BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    NTSTATUS st = BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(st)) CannotCreate("BCryptOpenAlgorithmProvider", st);
    return h;
  }();
  return handle;
}
}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool finished = false;
  std::array<std::uint8_t, 32> digest{};
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  NTSTATUS st = BCryptCreateHash(Algorithm(), &impl_->hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(st)) CannotCreate("BCryptCreateHash", st);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  if (!impl_ || impl_->finished) return;
  // BCryptHashData takes a 32-bit length.
  while (!data.empty()) {
    const ULONG n = data.size() > 0x40000000u ? 0x40000000u : static_cast<ULONG>(data.size());
    NTSTATUS st = BCryptHashData(impl_->hash, const_cast<PUCHAR>(data.data()), n, 0);
    if (!BCRYPT_SUCCESS(st)) Fatal("BCryptHashData", st);
    data = data.subspan(n);
  }
}

std::array<std::uint8_t, 32> Sha256::finish() {
  if (!impl_) return {};
  if (!impl_->finished) {
    NTSTATUS st = BCryptFinishHash(impl_->hash, impl_->digest.data(), 32, 0);
    if (!BCRYPT_SUCCESS(st)) Fatal("BCryptFinishHash", st);
    impl_->finished = true;
  }
  return impl_->digest;
}

}  // namespace volmar
