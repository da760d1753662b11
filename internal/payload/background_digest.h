#pragma once
// The SHA-256 of bytes already in memory, taken on a thread of its own while
// the caller goes on with other work on the same bytes. Nothing about them
// may change until the digest has been waited for.

#include <array>
#include <cstdint>
#include <exception>
#include <span>
#include <thread>

#include "internal/crypto/sha256.h"

namespace volmar::payload {

class BackgroundDigest {
 public:
  // Starts hashing `bytes`. When no thread can be had, they are hashed here
  // and now instead: slower, but the same digest. May throw std::bad_alloc
  // (the hash object), with nothing left running.
  explicit BackgroundDigest(std::span<const std::uint8_t> bytes);
  // Waits for the thread, so that `bytes` is never read after its owner lets
  // it go, even while an exception unwinds past this object.
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // Once the bytes have been hashed; may be called again. Throws what the
  // hashing threw.
  void Wait();
  const std::array<std::uint8_t, 32>& Digest();

 private:
  void Hash() noexcept;

  std::span<const std::uint8_t> bytes_;
  Sha256 hash_;
  std::array<std::uint8_t, 32> digest_{};
  std::exception_ptr thrown_;
  std::thread worker_;
};

}  // namespace volmar::payload
