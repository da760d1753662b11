// Compiled once per setup program, next to the generated assembler file that
// carries the archive and the generated header with the archive's digest.
#include "cmd/setup/embedded.h"

#include "expected_payload_digest.h"

extern "C" {
extern const std::uint8_t volmar_embedded_payload[];
extern const std::uint64_t volmar_embedded_payload_size;
}

namespace volmar::setup {

std::span<const std::uint8_t> EmbeddedPayload() {
  return {volmar_embedded_payload, static_cast<std::size_t>(volmar_embedded_payload_size)};
}

std::string_view ExpectedPayloadDigest() { return VOLMAR_EXPECTED_PAYLOAD_DIGEST; }

}  // namespace volmar::setup
