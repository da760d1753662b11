#pragma once
// Validation and staging of the embedded payload: a ZIP archive in memory
// becomes a checked copy on disk, with the payload manifest written last; or
// is only checked, with nothing written (for the release tools).

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace volmar::payload {

// Name of the manifest entry at the archive's top level (byte for byte).
inline constexpr std::string_view kManifestName = "volmar-payload.json";

// One member of the manifest's `files`.
struct Spec {
  std::string SHA256;
  std::int64_t Size = 0;
};

// The decoded payload manifest. An absent or null `files` leaves Files empty.
struct Manifest {
  std::int64_t Schema = 0;
  std::string Project;
  std::int64_t Sequence = 0;
  std::string LauncherVersion;
  std::map<std::string, Spec> Files;
};

// Decodes manifest bytes into a fresh record (`out` is reset first). Member
// names match their fields exactly or without regard to letter case, unknown
// members are ignored, a repeated member overrides the earlier one, null keeps
// a text or number field's value and empties `files`, and a value of the
// wrong JSON type, a fraction or an integer outside 64 bits is an error.
Error DecodeManifest(std::span<const std::uint8_t> bytes, Manifest& out);

// Success when `name` is an acceptable payload path, else one of
// "invalid entry name", "path traversal or unusual name",
// "reserved Windows name".
Error CheckName(std::string_view name);

// Validates the archive and extracts it into `stagingDir` (UTF-8), which must
// not exist yet and is created here. Leaves whatever it wrote on failure; the
// caller removes it.
Error ValidateAndExtract(std::span<const std::uint8_t> archive, const std::string& stagingDir);

// Makes every check of ValidateAndExtract, in the same order and with the
// same words, but writes nothing: each entry's data is read, its length and
// CRC-32 checked and its digest compared with the manifest's, and the bytes
// are let go. Where staging would fail to write a file because an entry
// stands where another needs a folder, or the other way round, this fails at
// the same entry with "path collides with another entry: " and the quoted
// name; letter case does not tell paths apart there, as on Windows. Gives the
// decoded manifest when everything passes.
Error Validate(std::span<const std::uint8_t> archive, Manifest& manifest);

}  // namespace volmar::payload
