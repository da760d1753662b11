#pragma once
// The fixed texts of the release document's reader. They are read by people
// diagnosing a failed check and by the tests, so they never change wording.

#include "internal/url/url.h"

namespace volmar::release::text {

// Release document (envelope) verification.
inline constexpr char kInvalidSignedRelease[] = "Invalid signed release";
inline constexpr char kExpectedJsonObject[] = "Expected JSON object";
inline constexpr char kMissingReleaseField[] = "Missing release field";
inline constexpr char kInvalidReleaseString[] = "Invalid release string";
inline constexpr char kInvalidReleaseInteger[] = "Invalid release integer";
inline constexpr char kInvalidReleaseRange[] = "Invalid release range";
inline constexpr char kUnexpectedSigningKey[] = "Unexpected signing key";
inline constexpr char kOversizedBase64[] = "Oversized base64";
inline constexpr char kNoncanonicalBase64[] = "Noncanonical base64";
inline constexpr char kInvalidSignatureSize[] = "Invalid signature size";
inline constexpr char kReleaseSignatureMismatch[] = "Release signature mismatch";
inline constexpr char kReleasePolicyRejected[] = "Release policy rejected";
using launcher::kInvalidUpdateUrl;
inline constexpr char kInvalidReleaseArtifact[] = "Invalid release artifact";

// File check of a downloaded or cached setup program.
inline constexpr char kInvalidSetupFile[] = "Invalid setup file";
inline constexpr char kSetupIsNotPe[] = "Setup is not PE";
inline constexpr char kSetupChecksumMismatch[] = "Setup checksum mismatch";

// Where the release service keeps the current release document.
inline constexpr char kReleasePath[] = "/v1/launcher-updates/current";

// The JSON reader's own texts (their wording is free).
inline constexpr char kInvalidUtf8[] = "Invalid UTF-8 in JSON document";
inline constexpr char kJsonTooDeep[] = "JSON document nested too deeply";
inline constexpr char kJsonTooLong[] = "JSON document too long";
inline constexpr char kJsonNulByte[] = "NUL byte in JSON document";

}  // namespace volmar::release::text
