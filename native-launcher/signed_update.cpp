#include "native-launcher/signed_update.h"

#include <array>
#include <cstdint>

#include "internal/crypto/sha256.h"
#include "native-launcher/deferred_release.h"
#include "native-launcher/messages.h"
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

Error Fail(const char* message) { return Error::make(message); }

// "setup-<32 lowercase hex>.part", the name of a download in progress.
constexpr std::string_view kPartPrefix = "setup-";
constexpr std::string_view kPartSuffix = ".part";
std::string PartName(const std::string& id) { return std::string(kPartPrefix) + id + std::string(kPartSuffix); }
bool IsPartName(std::string_view name) {
  return name.size() == kPartPrefix.size() + 32 + kPartSuffix.size() && name.starts_with(kPartPrefix) &&
         name.ends_with(kPartSuffix) && IsLowerHex(name.substr(kPartPrefix.size(), 32), 32);
}

// A download under its temporary name: deleted on every way out of the check,
// an exception included, unless it has been renamed into place.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) {}
  ~PartFile() {
    try {
      if (platform::Exists(path_)) (void)platform::RemoveFile(path_);
    } catch (...) {
      // Out of memory: the next check's sweep takes it.
    }
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

SignedUpdate::SignedUpdate(UpdateTrust trust, std::string home, std::shared_ptr<platform::HttpsClient> http,
                           std::function<std::int64_t()> unixNow)
    : trust_(std::move(trust)),
      home_(std::move(home)),
      cache_(platform::Join(home_, "updates")),
      http_(std::move(http)),
      unixNow_(std::move(unixNow)) {}

namespace {

class EnvelopeSink : public platform::HttpSink {
 public:
  explicit EnvelopeSink(std::string& body) : body_(body) {}
  Error OnResponse(const platform::HttpResponse& response) override {
    if (response.status != 200) return Fail(text::kUpdateHttpStatus);
    return {};
  }
  Error OnData(std::span<const std::uint8_t> data) override {
    if (body_.size() + data.size() > kMaxEnvelopeBytes) return Fail(text::kOversizedRelease);
    body_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }

 private:
  std::string& body_;
};

class SetupSink : public platform::HttpSink {
 public:
  SetupSink(platform::NewFile& file, std::uint64_t size) : file_(file), size_(size) {}
  Error OnResponse(const platform::HttpResponse& response) override {
    if (response.status != 200) return Fail(text::kUpdateHttpStatus);
    if (response.contentLength && *response.contentLength != size_) return Fail(text::kSetupSizeMismatch);
    return {};
  }
  Error OnData(std::span<const std::uint8_t> data) override {
    total_ += data.size();
    if (total_ > size_) return Fail(text::kOversizedSetup);
    return file_.Write(data);
  }
  std::uint64_t total() const { return total_; }

 private:
  platform::NewFile& file_;
  std::uint64_t size_;
  std::uint64_t total_ = 0;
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
  return http_->Get(request, cancel.Within(kFetchLimit), sink);
}

Error SignedUpdate::PrepareCache() {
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
  SweepStaleDownloads();
  return {};
}

void SignedUpdate::SweepStaleDownloads() {
  // Left behind by a run that ended during its download or while it kept its
  // rollout number. Another launcher's file being written is open, and stays.
  std::vector<std::string> names;
  if (platform::ListFolder(cache_, names)) return;
  for (const std::string& name : names) {
    if (IsPartName(name) || IsRolloutNumberTemporary(name)) {
      (void)platform::RemoveFileNotInUse(platform::Join(cache_, name));
    }
  }
}

Error SignedUpdate::Download(const CancelToken& cancel, const UpdateManifest& release, const std::string& part) {
  platform::NewFile file;
  if (Error e = file.Create(part)) return e;
  SetupSink sink(file, release.Size);
  platform::HttpRequest request{release.Url, kSetupResponseTimeoutMs, kIoTimeoutMs, kSetupChunk};
  if (Error e = http_->Get(request, cancel, sink)) return e;
  if (sink.total() != release.Size) return Fail(text::kIncompleteSetup);
  return file.FlushAndClose();
}

Error SignedUpdate::Check(const CancelToken& outer, bool checkNow, Outcome& outcome, UpdateCandidate& candidate) {
  const CancelToken cancel = outer.Within(kCheckLimit);

  std::string envelope;
  if (Error e = FetchEnvelope(cancel, envelope)) return e;
  if (Error e = cancel.Check()) return e;

  UpdateManifest release;
  if (Error e = Verify(envelope, trust_, unixNow_(), release)) return e;
  // A release that this installation rolled back waits for a higher one,
  // whatever its share and whoever asked for the check.
  if (release.Sequence == trust_.Sequence || IsDeferredRelease(home_, release.Sequence)) {
    outcome = Outcome::Current;
    return {};
  }

  if (Error e = PrepareCache()) return e;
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
  const std::string target = platform::Join(cache_, "VOLMAR-Setup-" + release.Sha256 + ".exe");

  platform::EntryKind kind;
  if (Error e = platform::Inspect(target, kind)) return e;
  if (kind == platform::EntryKind::ReparsePoint) return Fail(text::kSetupCacheIsLink);
  if (kind != platform::EntryKind::Missing) {
    if (!ValidateFile(target, release)) {
      candidate = UpdateCandidate{target, release, envelope, checkNow, number};
      outcome = Outcome::Candidate;
      return {};
    }
    // Kept aside, never deleted and never run: someone may want to look at it.
    std::string id;
    if (Error e = platform::NewGuidHex(id)) return e;
    if (Error e = platform::RenameNoReplace(target, platform::Join(cache_, "invalid-" + id + ".cache"))) return e;
  }

  std::string id;
  if (Error e = platform::NewGuidHex(id)) return e;
  const PartFile part(platform::Join(cache_, PartName(id)));
  if (Error e = Download(cancel, release, part.path())) return e;
  if (Error e = ValidateFile(part.path(), release)) return e;
  if (Error e = platform::RenameNoReplace(part.path(), target)) return e;

  candidate = UpdateCandidate{target, release, envelope, checkNow, number};
  outcome = Outcome::Candidate;
  return {};
}

}  // namespace volmar::launcher
