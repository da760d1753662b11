#include "native-launcher/signed_update.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "internal/crypto/sha256.h"
#include "native-launcher/delta_record.h"
#include "native-launcher/deferred_release.h"
#include "native-launcher/messages.h"
#include "internal/platform/https_headers.h"
#include "internal/platform/rsa.h"
#include "internal/platform/random.h"
#include "native-launcher/rollout.h"
#include "internal/release/text.h"
#include "internal/url/url.h"

namespace volmar::launcher {

namespace {

using platform::CancelToken;

constexpr std::chrono::seconds kFetchLimit{15};
constexpr std::chrono::minutes kCheckLimit{3};
constexpr int kEnvelopeResponseTimeoutMs = 15000;
constexpr int kSetupResponseTimeoutMs = 30000;
constexpr int kIoTimeoutMs = 15000;
constexpr std::size_t kEnvelopeChunk = 4096;
constexpr std::size_t kSetupChunk = 65536;
// The proof of a delta's base, every installed file read, has this share of
// the check's time: a disk too slow for it costs the delta, never the update.
constexpr std::chrono::seconds kBaseProofLimit{60};

Error Fail(const char* message) { return Error::make(message); }

// "setup-<sha256>.part": a download kept from one check to the next under
// the digest that the signed document names, so that a slow link gets there
// in several checks. "setup-<32 lowercase hex>.part" is the form that earlier
// launchers left.
constexpr std::string_view kPartPrefix = "setup-";
constexpr std::string_view kPartSuffix = ".part";
// Beside it, the ETag or Last-Modified that its bytes came with, sent back in
// If-Range, so that a file changed on the server comes whole instead.
constexpr std::string_view kValidatorSuffix = ".validator";
constexpr std::size_t kMaxValidatorBytes = 256;

std::string PartName(const std::string& sha256) {
  return std::string(kPartPrefix) + sha256 + std::string(kPartSuffix);
}
std::string ValidatorName(const std::string& sha256) {
  return std::string(kPartPrefix) + sha256 + std::string(kValidatorSuffix);
}
// The digest or GUID of a kept download's file name, or "" for another name.
std::string_view KeptDownloadId(std::string_view name) {
  for (std::string_view suffix : {kPartSuffix, kValidatorSuffix}) {
    if (!name.starts_with(kPartPrefix) || !name.ends_with(suffix)) continue;
    const std::string_view id = name.substr(kPartPrefix.size(), name.size() - kPartPrefix.size() - suffix.size());
    if (IsLowerHex(id, 64) || (suffix == kPartSuffix && IsLowerHex(id, 32))) return id;
  }
  return {};
}

}  // namespace

SignedUpdate::SignedUpdate(UpdateTrust trust, std::string home, std::shared_ptr<platform::HttpsClient> http,
                           std::function<std::int64_t()> unixNow)
    : trust_(std::move(trust)),
      home_(std::move(home)),
      cache_(platform::Join(home_, "updates")),
      http_(std::move(http)),
      unixNow_(std::move(unixNow)) {}

namespace {

// A service that is overloaded or down for maintenance may say when to come
// back; a check then waits that long instead of backing off on its own.
std::optional<std::chrono::seconds> RetryAfterOf(const platform::HttpResponse& response) {
  if ((response.status != 429 && response.status != 503) || !response.retryAfterSeconds) return std::nullopt;
  // Never above kLongestRetryAfterSeconds, which any seconds count holds.
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*response.retryAfterSeconds));
}

class EnvelopeSink : public platform::HttpSink {
 public:
  explicit EnvelopeSink(std::string& body) : body_(body) {}
  Error OnResponse(const platform::HttpResponse& response) override {
    retryAfter_ = RetryAfterOf(response);
    date_ = response.date;
    if (response.status != 200) return Fail(text::kUpdateHttpStatus);
    return {};
  }
  Error OnData(std::span<const std::uint8_t> data) override {
    if (body_.size() + data.size() > kMaxEnvelopeBytes) return Fail(text::kOversizedRelease);
    body_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::optional<std::chrono::seconds> retryAfter() const { return retryAfter_; }
  std::optional<std::int64_t> date() const { return date_; }

 private:
  std::string& body_;
  std::optional<std::chrono::seconds> retryAfter_;
  std::optional<std::int64_t> date_;
};

// The setup program's bytes, from where the kept download ends (`have`): a
// 206 that continues it exactly, or a 200 that starts it again from its first
// byte. Any other answer to a resumed request makes the kept bytes worthless.
// A 206 may end before the file does (a server that hands out a large file in
// slices): what it brings is kept, and the next check asks for the rest.
class SetupSink : public platform::HttpSink {
 public:
  SetupSink(platform::NewFile& file, std::uint64_t size, std::uint64_t have)
      : file_(file), size_(size), have_(have) {}
  Error OnResponse(const platform::HttpResponse& response) override {
    retryAfter_ = RetryAfterOf(response);
    if (have_ > 0 && response.status == 206) {
      const auto& range = response.contentRange;
      if (!range || range->first != have_ || range->total != size_ || range->last < range->first ||
          range->last >= size_ || (response.contentLength && *response.contentLength != range->last + 1 - have_)) {
        discard_ = refused_ = true;
        return Fail(text::kSetupSizeMismatch);
      }
      total_ = have_;
      end_ = range->last + 1;
    } else if (response.status == 200) {
      if (have_ > 0) {
        if (Error e = file_.Restart()) {
          discard_ = true;
          return e;
        }
      }
      total_ = 0;
      end_ = size_;
      if (response.contentLength && *response.contentLength != size_) {
        discard_ = refused_ = true;
        return Fail(text::kSetupSizeMismatch);
      }
    } else {
      discard_ = have_ > 0;
      // 429 and the server errors tell of the service's state at the
      // moment, and a later check may fare better; any other answer says
      // that the address does not serve the program.
      refused_ = response.status != 429 && response.status < 500;
      return Fail(text::kUpdateHttpStatus);
    }
    // A weak entity tag never satisfies If-Range (servers compare it
    // strongly), so only a strong one is sent back; else the modification time.
    const bool strongTag = !response.etag.empty() && !response.etag.starts_with("W/");
    validator_ = strongTag ? response.etag : response.lastModified;
    accepted_ = true;
    return {};
  }
  Error OnData(std::span<const std::uint8_t> data) override {
    // Nothing past the range that the answer named (which ends at the size
    // at the latest): a byte beyond it has no known place in the file.
    if (data.size() > end_ - total_) {
      discard_ = refused_ = true;
      return Fail(text::kOversizedSetup);
    }
    if (Error e = file_.Write(data)) return e;
    total_ += data.size();
    return {};
  }
  std::uint64_t total() const { return total_; }
  // The bytes kept so far cannot be continued: the next check starts afresh.
  bool discard() const { return discard_; }
  // The answer is not the program: a status that says so, or another size.
  bool refused() const { return refused_; }
  // A 200 or a fitting 206 came: the file holds its bytes from now on.
  bool accepted() const { return accepted_; }
  const std::string& validator() const { return validator_; }
  std::optional<std::chrono::seconds> retryAfter() const { return retryAfter_; }

 private:
  platform::NewFile& file_;
  std::uint64_t size_;
  std::uint64_t have_;
  std::uint64_t total_ = 0;
  std::uint64_t end_ = 0;  // where the accepted answer's bytes end
  bool discard_ = false;
  bool refused_ = false;
  bool accepted_ = false;
  std::string validator_;
  std::optional<std::chrono::seconds> retryAfter_;
};

std::string ReleaseUrl(const std::string& originText) {
  // scheme://authority without the origin's "/", then the service path.
  const std::string origin = OriginOf(originText);
  if (origin.empty()) return {};
  return origin.substr(0, origin.size() - 1) + text::kReleasePath;
}

}  // namespace

Error SignedUpdate::FetchEnvelope(const CancelToken& cancel, std::string& envelope) {
  const std::string url = ReleaseUrl(trust_.Origin);
  if (url.empty()) return Fail(text::kInvalidUpdateUrl);
  envelope.clear();
  EnvelopeSink sink(envelope);
  platform::HttpRequest request{url, kEnvelopeResponseTimeoutMs, kIoTimeoutMs, kEnvelopeChunk};
  const Error e = http_->Get(request, cancel.Within(kFetchLimit), sink);
  retryAfter_ = e ? sink.retryAfter() : std::nullopt;
  serverDate_ = sink.date();
  return e;
}

Error SignedUpdate::PrepareCache(const std::vector<std::string>& keep) {
  // Refuse before creating anything: a link above the cache would make the
  // creation itself land elsewhere.
  auto anyLink = [](const std::string& path, bool& found) -> Error {
    found = false;
    for (std::string p = path; !p.empty();) {
      platform::EntryKind kind;
      if (Error e = platform::Inspect(p, kind)) return e;
      if (kind == platform::EntryKind::ReparsePoint) {
        found = true;
        return {};
      }
      std::string parent = platform::Parent(p);
      if (parent == p) break;
      p = parent;
    }
    return {};
  };
  bool link = false;
  if (Error e = anyLink(cache_, link)) return e;
  if (link) return Fail(text::kUpdateDirectoryIsLink);
  if (Error e = platform::MakeDirectories(cache_)) return e;
  if (Error e = anyLink(cache_, link)) return e;
  if (link) return Fail(text::kUpdateDirectoryIsLink);
  SweepStaleDownloads(keep);
  return {};
}

void SignedUpdate::SweepStaleDownloads(const std::vector<std::string>& keep) {
  // Left behind by a run that ended while it kept its rollout number or put
  // a delta's record in place, and downloads of releases that the service no
  // longer offers: only the current release's downloads are kept, its own
  // setup program's and its delta's for this installation. Another
  // launcher's file being written is open, and stays.
  std::vector<std::string> names;
  if (platform::ListFolder(cache_, names)) return;
  for (const std::string& name : names) {
    const std::string_view id = KeptDownloadId(name);
    if ((!id.empty() && std::ranges::find(keep, id) == keep.end()) || IsRolloutNumberTemporary(name) ||
        IsDeltaRecordTemporary(name)) {
      (void)platform::RemoveFileNotInUse(platform::Join(cache_, name));
    }
  }
}

Error SignedUpdate::MoveAside(const std::string& path) {
  // Kept aside as `invalid-<32 hex>.cache`, never deleted and never run:
  // someone may want to look at it.
  std::string id;
  if (Error e = platform::NewGuidHex(id)) return e;
  return platform::RenameNoReplace(path, platform::Join(cache_, "invalid-" + id + ".cache"));
}

Error SignedUpdate::Download(const CancelToken& cancel, const UpdateManifest& release, const std::string& target,
                             bool& refused) {
  refused = false;
  const std::string part = platform::Join(cache_, PartName(release.Sha256));
  const std::string validatorPath = platform::Join(cache_, ValidatorName(release.Sha256));
  auto forget = [&] {
    (void)platform::RemoveFile(part);
    (void)platform::RemoveFile(validatorPath);
  };
  platform::EntryKind kind;
  if (Error e = platform::Inspect(part, kind)) return e;
  if (kind == platform::EntryKind::ReparsePoint) return Fail(text::kSetupCacheIsLink);
  if (kind == platform::EntryKind::Directory) {
    // No launcher makes a folder there, and it would fail every check for
    // as long as the release is offered: kept aside, as a cached program
    // that fails is, and the download starts afresh.
    if (Error e = MoveAside(part)) return e;
  }

  platform::NewFile file;
  std::uint64_t have = 0;
  bool busy = false;
  if (Error e = file.Resume(part, have, busy)) return e;
  // Another launcher of this home is downloading it: this check waits for the next.
  if (busy) return Fail(text::kSetupDownloadBusy);
  if (have > release.Size) {
    // More than the release: not its bytes.
    if (Error e = file.Restart()) return e;
    have = 0;
  }
  if (have < release.Size) {
    platform::HttpRequest request{release.Url, kSetupResponseTimeoutMs, kIoTimeoutMs, kSetupChunk};
    if (have > 0) {
      request.rangeFrom = have;
      bool missing = false;
      if (platform::ReadSmallFile(validatorPath, kMaxValidatorBytes, request.ifRange, missing) || missing ||
          platform::CheckRangeRequest(request)) {
        request.ifRange.clear();  // none, or nothing that a header could carry
      }
    }
    SetupSink sink(file, release.Size, have);
    const Error got = http_->Get(request, cancel, sink);
    retryAfter_ = got ? sink.retryAfter() : std::nullopt;
    refused = sink.refused();
    if (sink.discard()) {
      file.Close();
      forget();
      return got ? got : Fail(text::kIncompleteSetup);
    }
    // What the bytes came with, for the next check's If-Range; without it
    // a resumed request asks for the range unconditionally.
    if (sink.accepted()) {
      if (sink.validator().empty() || platform::WriteFileAtomic(validatorPath, sink.validator())) {
        (void)platform::RemoveFile(validatorPath);
      }
    }
    // What arrived stays for the next check, whatever cut this one short;
    // a file that holds nothing is no download to go on with.
    if (got) {
      if ((sink.accepted() ? sink.total() : have) == 0) {
        file.Close();
        forget();
      }
      return got;
    }
    if (sink.total() != release.Size) return Fail(text::kIncompleteSetup);
  }
  if (Error e = file.Finish(platform::Flush::ToDisk)) return e;
  // Proven whole, exactly as a download in one piece: one that fails is
  // thrown away, and the next check starts from its first byte.
  if (Error e = ValidateFile(part, release)) {
    forget();
    refused = true;
    return e;
  }
  if (Error e = platform::RenameNoReplace(part, target)) return e;
  (void)platform::RemoveFile(validatorPath);
  return {};
}

Error SignedUpdate::Obtain(const CancelToken& cancel, const UpdateManifest& setup, std::string& path,
                           bool& refused) {
  refused = false;
  path = platform::Join(cache_, "VOLMAR-Setup-" + setup.Sha256 + ".exe");
  platform::EntryKind kind;
  if (Error e = platform::Inspect(path, kind)) return e;
  if (kind == platform::EntryKind::ReparsePoint) return Fail(text::kSetupCacheIsLink);
  if (kind != platform::EntryKind::Missing) {
    if (!ValidateFile(path, setup)) return {};
    if (Error e = MoveAside(path)) return e;
  }
  return Download(cancel, setup, path, refused);
}

namespace {

// The document's delta from the release that this installation runs, as its
// active marker names it, or nullptr: none offered from that release, no
// marker that tells (none, damaged or a link), or an offer from that identity
// under another sequence, which names no release this installation has.
const DeltaOffer* DeltaForInstallation(const std::string& home, const UpdateManifest& release,
                                       payload::ReleaseName& active) {
  if (release.Deltas.empty() || payload::ReadActiveRelease(home, active)) return nullptr;
  const DeltaOffer* offer = release.DeltaFrom(active.identity);
  if (offer == nullptr || active.sequence < 1 || offer->Sequence != static_cast<std::uint64_t>(active.sequence))
    return nullptr;
  return offer;
}

}  // namespace

Error SignedUpdate::TakesDelta(const CancelToken& cancel, const UpdateManifest& release,
                               const payload::ReleaseName& active, bool& take) {
  take = false;
  bool damaged = false;
  if (IsDeltaSpent(cache_, release, active.identity, damaged)) {
    // A record that cannot be read would keep this release and every later
    // one from its delta; it is replaced by one that names this release,
    // whose delta is not risked.
    if (damaged) (void)RecordDeltaSpent(cache_, release, active.identity);
    return {};
  }
  // Every file of the installed release as its manifest says, read as the
  // delta's setup program reads its base: a damage found here costs no
  // failure, only the delta.
  const CancelToken proof = cancel.Within(kBaseProofLimit);
  const std::string app = platform::Join(home_, payload::kAppFolderName);
  payload::Manifest manifest;
  Error e = payload::ReadInstalledManifest(app, active, manifest);
  if (!e) e = payload::ProveInstalledFiles(app, manifest, [&proof] { return proof.Check(); });
  if (Error stopped = cancel.Check()) return stopped;
  take = !e;
  return {};
}

Error SignedUpdate::Check(const CancelToken& outer, bool checkNow, Outcome& outcome, UpdateCandidate& candidate) {
  const CancelToken cancel = outer.Within(kCheckLimit);
  retryAfter_ = std::nullopt;

  std::string envelope;
  if (Error e = FetchEnvelope(cancel, envelope)) return e;
  if (Error e = cancel.Check()) return e;

  // Judged at the service's time where its answer tells it (JudgementTime).
  UpdateManifest release;
  if (Error e = Verify(envelope, trust_, JudgementTime(serverDate_, trust_.BuiltAt, unixNow_()), release)) return e;
  // A release that this installation rolled back waits for a higher one,
  // whatever its share and whoever asked for the check.
  if (release.Sequence == trust_.Sequence || IsDeferredRelease(home_, release.Sequence)) {
    outcome = Outcome::Current;
    return {};
  }

  payload::ReleaseName active;
  const DeltaOffer* delta = DeltaForInstallation(home_, release, active);
  std::vector<std::string> keep{release.Sha256};
  if (delta) keep.push_back(delta->Sha256);
  if (Error e = PrepareCache(keep)) return e;
  // The installation's number matters only to a release offered to a share;
  // one offered to everyone leaves the cache as it always did.
  std::uint32_t number = 0;
  if (!checkNow && release.RolloutPercent < kRolloutEveryone) {
    if (Error e = LoadRolloutNumber(cache_, number)) return e;
    if (!RolloutReaches(release.RolloutPercent, number, checkNow)) {
      outcome = Outcome::Current;
      return {};
    }
  }

  std::string path;
  bool refused = false;
  if (delta) {
    bool take = false;
    if (Error e = TakesDelta(cancel, release, active, take)) return e;
    if (take) {
      const Error e = Obtain(cancel, release.AsDelta(*delta), path, refused);
      if (!e) {
        candidate = UpdateCandidate{path, release, envelope, checkNow, number, active.identity};
        outcome = Outcome::Candidate;
        return {};
      }
      if (!refused) return e;
      // The service does not serve the delta that the document names: it has
      // had its chance, and the release's own setup program comes in this
      // same check, where the player would otherwise wait for the next one.
      (void)RecordDeltaSpent(cache_, release, active.identity);
    }
  }

  if (Error e = Obtain(cancel, release, path, refused)) return e;
  candidate = UpdateCandidate{path, release, envelope, checkNow, number, {}};
  outcome = Outcome::Candidate;
  return {};
}

Error CandidateSetup(const UpdateManifest& release, const UpdateCandidate& candidate, UpdateManifest& setup) {
  if (candidate.DeltaFrom.empty()) {
    setup = release;
    return {};
  }
  const DeltaOffer* delta = release.DeltaFrom(candidate.DeltaFrom);
  if (delta == nullptr) return Fail(text::kNoCandidate);
  setup = release.AsDelta(*delta);
  return {};
}

}  // namespace volmar::launcher
