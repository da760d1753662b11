#pragma once
// A setup program as the release tools see it: its bytes, its embedded payload
// archive and the payload manifest in it.

#include <cstdint>
#include <span>
#include <string>

#include "internal/errors/error.h"
#include "internal/payload/delta.h"
#include "internal/payload/payload.h"

namespace volmar::release {

// Finds the payload archive that the build embedded in a setup program: the
// archive's bytes, followed by their length as a 64-bit little-endian number
// at the next multiple of 8, with the archive's SHA-256 (lowercase
// hexadecimal) written elsewhere in the program. Fails when there is none.
Error FindEmbeddedPayload(std::span<const std::uint8_t> program, std::span<const std::uint8_t>& archive);

// Reads a setup program whole under the launchers' limits: 2 bytes to 32 MiB,
// starting as every Windows program does.
Error ReadSetupProgram(const std::string& setupPath, std::string& program);

// Proves the embedded payload as the setup program itself would (every check
// of its validation, without writing anything) and gives its manifest and its
// release identity (the SHA-256 of the manifest entry's bytes). A delta
// payload is refused: it is no full release.
Error ReadSetupManifest(const std::string& setupPath, std::span<const std::uint8_t> program,
                        payload::Manifest& manifest, std::string& identity);

// The same for a delta setup program: every check of its delta payload that
// needs no installation, giving the releases that it rebuilds from and to.
Error ReadDeltaSetup(const std::string& setupPath, std::span<const std::uint8_t> program,
                     payload::DeltaSummary& summary);

}  // namespace volmar::release
