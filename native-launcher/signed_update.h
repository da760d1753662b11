#pragma once
// The release document, its signature and policy, and the setup program that it
// names: fetched, proven and kept in the installation home's `updates` folder.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/platform/files.h"
#include "internal/platform/https.h"
#include "native-launcher/rollout.h"

namespace volmar::launcher {

struct UpdateTrust {
  std::string Origin;
  std::string KeyId;
  std::vector<std::uint8_t> Modulus;  // big-endian, no leading zero byte
  std::vector<std::uint8_t> Exponent;
  std::string Channel;
  std::uint64_t Sequence = 0;
  std::string Version;
};

// The trust values compiled into this launcher.
UpdateTrust BuildInfo();

// The accepted release.
struct UpdateManifest {
  std::string Version;
  std::uint64_t Sequence = 0;
  std::string Url;
  std::string Sha256;
  std::uint64_t Size = 0;
  std::uint32_t RolloutPercent = kRolloutEveryone;  // the share of installations it is offered to
};

struct UpdateCandidate {
  std::string Path;  // the proven setup program in the cache
  UpdateManifest Release;
  std::string Envelope;  // the release document's bytes as received
  // The rollout rule that the check which found it judged by, for the hand-over
  // to judge the same way.
  bool CheckNow = false;
  std::uint32_t RolloutNumber = 0;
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
};
Error ReadRelease(const std::string& envelope, ReleaseDocument& out);

// Verifies a release document at Unix time `now` and gives the accepted release.
Error Verify(const std::string& envelope, const UpdateTrust& trust, std::int64_t now, UpdateManifest& out);

// Checks a setup program on disk against an accepted release.
Error ValidateFile(const std::string& path, const UpdateManifest& release);
// The same, leaving the file open in `held` after a pass, so that nobody can
// change it between the check and its use.
Error ValidateFile(const std::string& path, const UpdateManifest& release, platform::CheckedFile& held);

class SignedUpdate {
 public:
  // `home` is the installation home; `unixNow` gives the time for Verify.
  SignedUpdate(UpdateTrust trust, std::string home, std::shared_ptr<platform::HttpsClient> http,
               std::function<std::int64_t()> unixNow);

  enum class Outcome { Current, Candidate };
  // The release check: Current (no newer release, or none offered to this
  // installation yet) or Candidate (`candidate` filled); a failure is returned
  // as the error. `checkNow`: the user interface asked for this check, which
  // takes a newer release whatever share of installations it is offered to.
  Error Check(const platform::CancelToken& cancel, bool checkNow, Outcome& outcome, UpdateCandidate& candidate);

  const std::string& CacheFolder() const { return cache_; }
  const UpdateTrust& Trust() const { return trust_; }

 private:
  Error FetchEnvelope(const platform::CancelToken& cancel, std::string& envelope);
  Error PrepareCache();
  void SweepStaleDownloads();
  Error Download(const platform::CancelToken& cancel, const UpdateManifest& release, const std::string& part);

  UpdateTrust trust_;
  std::string home_;
  std::string cache_;
  std::shared_ptr<platform::HttpsClient> http_;
  std::function<std::int64_t()> unixNow_;
};

}  // namespace volmar::launcher
