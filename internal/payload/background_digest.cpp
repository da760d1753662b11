/*
 * Hashes the bytes once, on a worker thread or in the constructor, and hands the digest or the
 * stored exception to the waiting caller.
 */
#include "internal/payload/background_digest.h"

#include <new>
#include <system_error>

namespace volmar::payload {

BackgroundDigest::BackgroundDigest(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
  try {
    worker_ = std::thread([this] { Hash(); });
    return;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  Hash();
}

BackgroundDigest::~BackgroundDigest() {
  if (worker_.joinable()) worker_.join();
}

void BackgroundDigest::Hash() noexcept {
  try {
    hash_.update(bytes_);
    digest_ = hash_.finish();
  } catch (...) {
    thrown_ = std::current_exception();
  }
}

void BackgroundDigest::Wait() {
  // Joining first orders the worker's writes to digest_ and thrown_ before the reads here; later
  // calls find nothing to join.
  if (worker_.joinable()) worker_.join();
  if (thrown_) std::rethrow_exception(thrown_);
}

const std::array<std::uint8_t, 32>& BackgroundDigest::Digest() {
  Wait();
  return digest_;
}

}  // namespace volmar::payload
