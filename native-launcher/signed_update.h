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
#include "internal/payload/installed.h"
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
  // The release, whichever setup program carries it: its sequence, digest and
  // share are what the hand-over judges it by.
  UpdateManifest Release;
  std::string Envelope;  // the release document's bytes as received
  // The rollout rule that the check which found it judged by, for the hand-over
  // to judge the same way.
  bool CheckNow = false;
  std::uint32_t RolloutNumber = 0;
  // When `Path` is the release's delta setup program: the identity of the
  // installed release that the delta rebuilds it from. Empty when it is the
  // release's own setup program.
  std::string DeltaFrom;
};

// The setup program that `candidate` carries, as `release` (the candidate's
// release document, verified again) names it: the release's own, or its
// delta from candidate.DeltaFrom. Fails when the document offers no such delta.
Error CandidateSetup(const UpdateManifest& release, const UpdateCandidate& candidate, UpdateManifest& setup);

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
  // The candidate's program is the release's delta from the installed release
  // when the document offers one from it, every installed file is as its
  // manifest says and no delta of this release has been handed over for that
  // base yet (delta_record.h); else the release's own setup program.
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
  // Makes the cache folder and clears it of every kept download but those
  // of the setup programs with the digests `keep`.
  Error PrepareCache(const std::vector<std::string>& keep);
  void SweepStaleDownloads(const std::vector<std::string>& keep);
  // Renames what failed its proof (or has no business in the cache) out of
  // the way, into the cache under a fresh name.
  Error MoveAside(const std::string& path);
  // Downloads the release's setup program, going on from what an earlier
  // check kept, and puts it at `target` once it is proven. `refused`: the
  // service's answer for it, or the bytes that came, are not that program
  // (as opposed to a transfer that failed or was cut short).
  Error Download(const platform::CancelToken& cancel, const UpdateManifest& release, const std::string& target,
                 bool& refused);
  // The setup program `setup` (the release's own or a delta's) proven in the
  // cache, as kept by an earlier check or downloaded now; `path` is where.
  Error Obtain(const platform::CancelToken& cancel, const UpdateManifest& setup, std::string& path, bool& refused);
  // Whether the check takes the delta of `release` from the installed
  // release `active`; only the check's own end is an error.
  Error TakesDelta(const platform::CancelToken& cancel, const UpdateManifest& release,
                   const payload::ReleaseName& active, bool& take);

  UpdateTrust trust_;
  std::string home_;
  std::string cache_;
  std::shared_ptr<platform::HttpsClient> http_;
  std::function<std::int64_t()> unixNow_;
  std::optional<std::chrono::seconds> retryAfter_;
  std::optional<std::int64_t> serverDate_;
};

}  // namespace volmar::launcher
