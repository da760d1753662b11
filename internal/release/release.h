#pragma once
// The signed release document: its envelope, its signature and the release
// policy that a launcher holds it to.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/platform/files.h"
#include "internal/release/rollout.h"

namespace volmar::release {

// A release signing key that a launcher trusts, under its own id.
struct SigningKey {
  std::string KeyId;
  std::vector<std::uint8_t> Modulus;  // big-endian, no leading zero byte
  std::vector<std::uint8_t> Exponent;
};

struct UpdateTrust {
  std::string Origin;
  // The primary signing key.
  std::string KeyId;
  std::vector<std::uint8_t> Modulus;  // big-endian, no leading zero byte
  std::vector<std::uint8_t> Exponent;
  // A second key, kept offline: it signs the release whose launcher trusts a
  // new key pair when the primary is lost or leaked. The envelope's `keyId`
  // names which of the two must verify it.
  std::optional<SigningKey> Backup;
  std::string Channel;
  std::uint64_t Sequence = 0;
  std::string Version;
  // When this launcher was built (Unix seconds): no true answer of the release
  // service is dated earlier, so a Date before it is not believed.
  std::int64_t BuiltAt = 0;
};

// A delta setup program that the release offers to installations on one earlier
// release: it rebuilds this release from that one. `From` is the base release's
// identity (the SHA-256 of its payload manifest, 64 lowercase hex digits).
struct DeltaOffer {
  std::string From;
  std::uint64_t Sequence = 0;  // the base release's sequence
  std::string Url;
  std::string Sha256;
  std::uint64_t Size = 0;
};
inline constexpr std::size_t kMaxDeltas = 8;

// The accepted release.
struct UpdateManifest {
  std::string Version;
  std::uint64_t Sequence = 0;
  std::string Url;
  std::string Sha256;
  std::uint64_t Size = 0;
  std::uint32_t RolloutPercent = kRolloutEveryone;  // the share of installations it is offered to
  std::vector<DeltaOffer> Deltas;  // the full setup program above is always offered too

  // The setup program of one of `Deltas`, in the form the setup program of the
  // release has (so that it is fetched, proven and handed over the same way).
  UpdateManifest AsDelta(const DeltaOffer& delta) const;
  // The offer whose base is `from`, or nullptr.
  const DeltaOffer* DeltaFrom(const std::string& from) const;
};

inline constexpr std::size_t kMaxEnvelopeBytes = 32768;
inline constexpr int kMaxJsonDepth = 16;
inline constexpr std::size_t kMaxPayloadBytes = 16384;
inline constexpr std::size_t kMaxBase64Characters = 21848;
inline constexpr std::size_t kMinModulusBytes = 384;
inline constexpr std::uint64_t kMaxJsonInteger = 9007199254740991ULL;  // 2^53 - 1
inline constexpr std::uint64_t kMinSetupSize = 2;
inline constexpr std::uint64_t kMaxSetupSize = 33554432;  // 32 MiB

// What a release document says, read under the document's rules (form, sizes,
// Base64, member types) but with neither signature nor policy judged. For the
// release tools, which must see a document exactly as a launcher reads it.
struct ReleaseDocument {
  std::string KeyId;
  std::uint64_t Schema = 0;
  std::string Kind;
  std::string Platform;
  std::string Channel;
  std::uint64_t Sequence = 0;
  std::uint64_t ExpiresAt = 0;
  std::string LauncherVersion;
  std::string Url;
  std::string Sha256;
  std::uint64_t Size = 0;
  std::uint32_t RolloutPercent = kRolloutEveryone;
  std::vector<DeltaOffer> Deltas;
};
Error ReadRelease(const std::string& envelope, ReleaseDocument& out);

// Verifies a release document at Unix time `now` and gives the accepted release.
Error Verify(const std::string& envelope, const UpdateTrust& trust, std::int64_t now, UpdateManifest& out);

// The Unix time at which a fetched release document is judged: the release
// service's, from the Date of the answer that brought it, so that a player
// whose clock runs ahead still sees a current document as current. The local
// clock when there is no such Date, or when it lies before 1970 or before
// `builtAt` (a service's clock that is wrong, or an answer kept somewhere for
// long): the service's time never judges a document earlier than the build.
std::int64_t JudgementTime(std::optional<std::int64_t> serverDate, std::int64_t builtAt, std::int64_t localNow);


// Checks a setup program on disk against an accepted release.
Error ValidateFile(const std::string& path, const UpdateManifest& release);
// The same, leaving the file open in `held` after a pass, so that nobody can
// change it between the check and its use.
Error ValidateFile(const std::string& path, const UpdateManifest& release, platform::CheckedFile& held);

}  // namespace volmar::release
