#pragma once
// The embedded payload and its expected digest, both fixed at build time from
// the same archive file (see EmbedPayload.cmake).

#include <cstdint>
#include <span>
#include <string_view>

namespace volmar::setup {

// The archive's bytes, in place in the program's read-only data.
std::span<const std::uint8_t> EmbeddedPayload();

// The SHA-256 of those bytes as the build computed it: 64 lowercase hex digits.
std::string_view ExpectedPayloadDigest();

}  // namespace volmar::setup
