#pragma once
// SHA-256 over the platform's own implementation (CNG on Windows, libcrypto
// elsewhere).

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace volmar {

class Sha256 {
 public:
  // Throws std::bad_alloc when the platform cannot provide a hash object.
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  // The digest of everything passed to update(). The object is spent
  // afterwards; further calls to update() or finish() are ignored and
  // finish() then returns the same digest again.
  std::array<std::uint8_t, 32> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest of `data` as 64 lowercase hexadecimal characters.
std::string Sha256Hex(std::span<const std::uint8_t> data);

// Lowercase hexadecimal, two characters per byte.
std::string ToHex(std::span<const std::uint8_t> data);

}  // namespace volmar
