#pragma once
// The release document for one setup program: made, signed and then checked
// by the launcher's own verification before anything is written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace volmar::release {

// A delta setup program to offer beside the full one, and where it is served.
struct DeltaToSign {
  std::string setupPath;
  std::string url;
};

struct SignRequest {
  std::string setupPath;
  std::string privateKeyPath;
  std::string publicKeyPath;  // optional: the key the launchers trust
  std::string keyId;
  // optional, beside publicKeyPath: the backup key that the launchers also
  // trust. The document names the one of the two that privateKeyPath belongs to.
  std::string backupPublicKeyPath;
  std::string backupKeyId;
  std::string channel;
  std::string url;
  std::uint64_t expiresIn = 0;  // seconds
  std::string outPath;
  std::string origin;  // optional: the launchers' release service
  // optional: the share of installations (0 to 100) the release is offered
  // to; without it the document has no `rollout` and reaches everyone
  std::optional<std::uint64_t> rolloutPercent;
  // optional: at most kMaxDeltas, each rebuilding this release from another base
  std::vector<DeltaToSign> deltas;
};

// Writes the envelope to request.outPath; on a refusal nothing is written.
// `now` is the Unix time of the signing.
Error Sign(const SignRequest& request, std::int64_t now);

}  // namespace volmar::release
