#pragma once
// The release document, its signature and policy, and the setup program that it
// names: fetched, proven and kept in the installation home's `updates` folder.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/platform/files.h"
#include "internal/platform/https.h"
#include "internal/release/release.h"
#include "native-launcher/rollout.h"

namespace volmar::launcher {

// The release document and its policy, as the launcher and the release tools
// share them.
using namespace volmar::release;

// The trust values compiled into this launcher.
UpdateTrust BuildInfo();

struct UpdateCandidate {
  std::string Path;  // the proven setup program in the cache
  UpdateManifest Release;
  std::string Envelope;  // the release document's bytes as received
  // The rollout rule that the check which found it judged by, for the hand-over
  // to judge the same way.
  bool CheckNow = false;
  std::uint32_t RolloutNumber = 0;
};

class SignedUpdate {
 public:
  // `home` is the installation home; `unixNow` is the local clock, which
  // Verify goes by when the service's answer has no Date to go by.
  SignedUpdate(UpdateTrust trust, std::string home, std::shared_ptr<platform::HttpsClient> http,
               std::function<std::int64_t()> unixNow);

  enum class Outcome { Current, Candidate };
  // The release check: Current (no newer release, or none offered to this
  // installation yet) or Candidate (`candidate` filled); a failure is returned
  // as the error. `checkNow`: the user interface asked for this check, which
  // takes a newer release whatever share of installations it is offered to.
  Error Check(const platform::CancelToken& cancel, bool checkNow, Outcome& outcome, UpdateCandidate& candidate);

  // The release document's bytes as the service answers now, fetched as the
  // check fetches them (within 15 seconds); not verified here.
  Error FetchEnvelope(const platform::CancelToken& cancel, std::string& envelope);

  // How long the service asked the last failed request to wait (a 429 or 503
  // with Retry-After), or nothing.
  std::optional<std::chrono::seconds> RetryAfter() const { return retryAfter_; }

  // The Date of the service's answer to the last FetchEnvelope (its clock
  // then, Unix seconds), or nothing: no answer, or none with a usable Date.
  std::optional<std::int64_t> ServerDate() const { return serverDate_; }

  const std::string& CacheFolder() const { return cache_; }
  const UpdateTrust& Trust() const { return trust_; }

 private:
  // Makes the cache folder and clears it of every kept download but the one
  // of the release with digest `keep`.
  Error PrepareCache(const std::string& keep);
  void SweepStaleDownloads(const std::string& keep);
  // Renames what failed its proof (or has no business in the cache) out of
  // the way, into the cache under a fresh name.
  Error MoveAside(const std::string& path);
  // Downloads the release's setup program, going on from what an earlier
  // check kept, and puts it at `target` once it is proven.
  Error Download(const platform::CancelToken& cancel, const UpdateManifest& release, const std::string& target);

  UpdateTrust trust_;
  std::string home_;
  std::string cache_;
  std::shared_ptr<platform::HttpsClient> http_;
  std::function<std::int64_t()> unixNow_;
  std::optional<std::chrono::seconds> retryAfter_;
  std::optional<std::int64_t> serverDate_;
};

}  // namespace volmar::launcher
