#pragma once
// Delta payloads (docs/delta-payload.md): an archive that carries only what
// changed between the release installed in the home (the base) and a new one
// (the target), under the same archive rules as a full payload. Rebuilding it
// makes the target's full payload in a staging folder, as staging a full
// payload would have, from the base's files in the application folder: every
// base file is proven by size and SHA-256 before it is used and every file
// made is proven against the target's manifest, which is written last. The
// installation is only ever read.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/payload/installed.h"
#include "internal/payload/payload.h"

namespace volmar::payload {

// The recipe's entry; an archive that holds it (byte for byte) is a delta.
inline constexpr std::string_view kDeltaRecipeName = "volmar-delta.json";
// The largest window a patch may ask for: 256 MiB reaches back over the whole
// reference from a target's last byte for the largest files a payload holds
// (80 MiB each). The maker never asks for more, and the rebuild refuses a
// frame that does before the decoder takes memory for it; what the decoder
// takes is bounded by the frame's declared content size in any case.
inline constexpr int kPatchWindowLogMax = 28;
// The folder of the patch entries.
inline constexpr std::string_view kDeltaPatchFolder = "volmar-delta/";
// A target path that the delta's own entries take, in any letter case (as
// on Windows, where their names and the target's files meet).
bool IsReservedDeltaPath(std::string_view path);
// The name of the `n`th patch entry, from 1.
std::string DeltaPatchEntryName(std::size_t n);
// True when the archive's directory lists the recipe. An archive that cannot
// even be read is not one; staging it as a full payload says what is wrong.
bool IsDelta(std::span<const std::uint8_t> archive);

// Every check of a delta that needs no installation: the archive under the
// payload rules (each entry read, its CRC-32 and length checked), the target
// manifest as staging would check a full payload's, and the recipe, strictly.
// Writes nothing. Gives the base and target the recipe names and the target
// manifest.
struct DeltaSummary {
  ReleaseName base;
  ReleaseName target;
  Manifest manifest;
};
Error ValidateDelta(std::span<const std::uint8_t> archive, DeltaSummary& out);

// Validates the delta, then rebuilds its target into `stagingDir`, which must
// not exist yet and is created here, from the base release in `appFolder`
// (the home's `app`): neither the folder nor any base file read from it may
// be a link or reparse point, and its manifest must be the delta's base.
// Leaves whatever it wrote on failure, as staging does; the caller removes it.
Error RebuildDelta(std::span<const std::uint8_t> archive, const std::string& appFolder,
                   const std::string& stagingDir);

// RebuildDelta from the installation home `home`: the home must not be a
// link, and its active marker must name the delta's base by `payloadSha256`
// and `sequence`, before its `app` is read.
Error RebuildDeltaInHome(std::span<const std::uint8_t> archive, const std::string& home,
                         const std::string& stagingDir);

}  // namespace volmar::payload
