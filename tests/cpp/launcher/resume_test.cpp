// A download that several checks share: what one check got stays for the
// next, which asks for the rest with Range and If-Range, and every answer
// that does not continue it exactly ends as a fresh download or a failure,
// never as a candidate that fails its digest and never as a second partial.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>

#include "internal/release/text.h"
#include "native-launcher/messages.h"
#include "native-launcher/signed_update.h"
#include "test_support.h"

namespace volmar::launcher {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr char kSetupUrl[] = "https://updates.example.test/files/VOLMAR-Setup.exe";
constexpr char kEtag[] = "\"v1-setup\"";

std::string Program(std::size_t size, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  s[0] = 'M';
  s[1] = 'Z';
  return s;
}

// Two byte strings compared by size and digest, so that a failure stays readable.
::testing::AssertionResult Same(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got.size() << " bytes (sha256 " << Sha256HexOf(got) << ") where "
                                       << want.size() << " bytes (sha256 " << Sha256HexOf(want) << ") were expected";
}

// One answer of the setup program's URL: its head, its body, and how much of
// the body gets through before the link is cut (the check's limit, say).
struct Answer {
  platform::HttpResponse head;
  std::string body;
  std::size_t cutAfter = std::string::npos;
};

// The release service in the test: the signed document, and the setup
// program served by `answer`, which sees each request. It counts the bytes
// of the setup program that it sent, as a server's log would.
class StandInService final : public platform::HttpsClient {
 public:
  std::string envelope;
  std::function<Answer(const platform::HttpRequest&)> answer;
  std::vector<platform::HttpRequest> setupRequests;
  std::uint64_t bytesSent = 0;

  Error Get(const platform::HttpRequest& request, const platform::CancelToken&,
            platform::HttpSink& sink) override {
    if (request.url != kSetupUrl) {
      platform::HttpResponse head;
      head.status = 200;
      head.contentLength = envelope.size();
      if (Error e = sink.OnResponse(head)) return e;
      return sink.OnData({reinterpret_cast<const std::uint8_t*>(envelope.data()), envelope.size()});
    }
    setupRequests.push_back(request);
    const Answer a = answer(request);
    if (Error e = sink.OnResponse(a.head)) return e;
    const std::size_t sent = std::min(a.body.size(), a.cutAfter);
    // In pieces, as a real transfer comes.
    for (std::size_t at = 0; at < sent; at += 16384) {
      const std::size_t n = std::min<std::size_t>(16384, sent - at);
      bytesSent += n;
      if (Error e = sink.OnData({reinterpret_cast<const std::uint8_t*>(a.body.data() + at), n})) return e;
    }
    if (sent < a.body.size()) return Error::make(platform::kCheckTimedOut);
    return {};
  }
};

// A server that honours Range and If-Range as nginx does.
Answer Honest(const platform::HttpRequest& r, const std::string& program, std::size_t cutAfter) {
  Answer a;
  a.head.etag = kEtag;
  a.cutAfter = cutAfter;
  if (r.rangeFrom && (r.ifRange.empty() || r.ifRange == kEtag) && *r.rangeFrom < program.size()) {
    a.head.status = 206;
    a.head.contentRange = platform::ContentRange{*r.rangeFrom, program.size() - 1, program.size()};
    a.head.contentLength = program.size() - *r.rangeFrom;
    a.body = program.substr(*r.rangeFrom);
  } else {
    a.head.status = 200;
    a.head.contentLength = program.size();
    a.body = program;
  }
  return a;
}

class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override { Publish(program_); }

  void Publish(const std::string& program) {
    ReleaseSpec spec;
    spec.url = kSetupUrl;
    spec.sha256 = Sha256HexOf(program);
    spec.size = program.size();
    service_->envelope = SignedEnvelope(ReleaseJson(ReleaseMembers(spec), SetupMembers(spec)));
  }

  Error Check(SignedUpdate::Outcome& outcome, UpdateCandidate& candidate) {
    SignedUpdate update(TrustFor(ReleaseKey()), home_.path(), service_, [] { return static_cast<std::int64_t>(std::time(nullptr)); });
    outcome = SignedUpdate::Outcome::Current;
    return update.Check(platform::CancelToken{}, false, outcome, candidate);
  }
  // Checks until one ends with a candidate, at most `limit` times.
  int ChecksToCandidate(int limit, UpdateCandidate& candidate) {
    for (int i = 1; i <= limit; ++i) {
      SignedUpdate::Outcome outcome;
      if (!Check(outcome, candidate) && outcome == SignedUpdate::Outcome::Candidate) return i;
    }
    return -1;
  }

  std::vector<std::string> Cache() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_ / "updates", ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Part() const { return home_ / ("updates/setup-" + Sha256HexOf(program_) + ".part"); }
  std::string Target() const { return home_ / ("updates/VOLMAR-Setup-" + Sha256HexOf(program_) + ".exe"); }

  // A first check cut after `bytes`: the partial that the next one resumes.
  void KeepPartial(std::size_t bytes) {
    service_->answer = [this, bytes](const platform::HttpRequest& r) { return Honest(r, program_, bytes); };
    SignedUpdate::Outcome outcome;
    UpdateCandidate candidate;
    const Error e = Check(outcome, candidate);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), platform::kCheckTimedOut);
    ASSERT_TRUE(Same(ReadBytes(Part()), program_.substr(0, bytes)));
  }

  const std::string program_ = Program(300000);
  std::shared_ptr<StandInService> service_ = std::make_shared<StandInService>();
  TempDir home_;
};

// The figure that matters on a slow link: a program that needs several
// checks arrives, and costs its size once.
TEST_F(ResumeTest, ASlowLinkGetsThereInSeveralChecksAndEachByteComesOnce) {
  service_->answer = [this](const platform::HttpRequest& r) { return Honest(r, program_, 70000); };
  UpdateCandidate candidate;
  EXPECT_EQ(ChecksToCandidate(10, candidate), 5);
  EXPECT_TRUE(Same(ReadBytes(candidate.Path), program_));
  EXPECT_EQ(service_->bytesSent, program_.size());
  ASSERT_EQ(service_->setupRequests.size(), 5u);
  EXPECT_FALSE(service_->setupRequests[0].rangeFrom.has_value());
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(service_->setupRequests[i].rangeFrom, std::optional<std::uint64_t>(70000 * i));
    EXPECT_EQ(service_->setupRequests[i].ifRange, kEtag);
  }
  EXPECT_EQ(Cache(), std::vector<std::string>{fs::path(Target()).filename().string()});
}

// Each way a server can answer a resumed request wrongly: the kept bytes go,
// nothing that fails its digest becomes a candidate, and the next check
// starts from the first byte.
TEST_F(ResumeTest, AnAnswerThatDoesNotContinueTheDownloadExactlyEndsItAfresh) {
  const std::size_t kept = 100000;
  const std::size_t size = 300000;
  struct Case {
    const char* name;
    std::function<Answer(const platform::HttpRequest&, const std::string&)> answer;
    const char* error;  // nullptr: the check ends with the candidate
  };
  auto ranged = [size](std::uint64_t first, std::uint64_t last, std::optional<std::uint64_t> total,
                       std::string body) {
    Answer a;
    a.head.status = 206;
    a.head.contentRange = platform::ContentRange{first, last, total};
    a.head.contentLength = body.size();
    a.body = std::move(body);
    (void)size;
    return a;
  };
  const std::vector<Case> cases = {
      {"Range ignored: the whole file with 200",
       [](const platform::HttpRequest&, const std::string& p) {
         Answer a;
         a.head.status = 200;
         a.head.contentLength = p.size();
         a.body = p;
         return a;
       },
       nullptr},
      {"206 from another offset",
       [&](const platform::HttpRequest&, const std::string& p) {
         return ranged(kept - 1, size - 1, size, p.substr(kept - 1));
       },
       text::kSetupSizeMismatch},
      {"206 of another total",
       [&](const platform::HttpRequest&, const std::string& p) {
         return ranged(kept, size - 1, size + 1, p.substr(kept));
       },
       text::kSetupSizeMismatch},
      {"206 of an unknown total",
       [&](const platform::HttpRequest&, const std::string& p) {
         return ranged(kept, size - 1, std::nullopt, p.substr(kept));
       },
       text::kSetupSizeMismatch},
      {"206 without Content-Range",
       [&](const platform::HttpRequest&, const std::string& p) {
         Answer a = ranged(kept, size - 1, size, p.substr(kept));
         a.head.contentRange.reset();
         return a;
       },
       text::kSetupSizeMismatch},
      {"206 that sends more than the size",
       [&](const platform::HttpRequest&, const std::string& p) {
         Answer a = ranged(kept, size - 1, size, p.substr(kept) + "trailing");
         a.head.contentLength.reset();
         return a;
       },
       text::kOversizedSetup},
      {"416", [](const platform::HttpRequest&, const std::string&) {
         Answer a;
         a.head.status = 416;
         return a;
       },
       text::kUpdateHttpStatus},
      {"206 with the right head and other bytes",
       [&](const platform::HttpRequest&, const std::string& p) {
         std::string other = p.substr(kept);
         other[5000] ^= 1;
         return ranged(kept, size - 1, size, other);
       },
       text::kSetupChecksumMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "updates");
    KeepPartial(kept);
    service_->answer = [&](const platform::HttpRequest& r) { return c.answer(r, program_); };
    SignedUpdate::Outcome outcome;
    UpdateCandidate candidate;
    const Error e = Check(outcome, candidate);
    if (c.error == nullptr) {
      ASSERT_FALSE(e) << e.text();
      EXPECT_TRUE(Same(ReadBytes(candidate.Path), program_));
      EXPECT_EQ(Cache(), std::vector<std::string>{fs::path(Target()).filename().string()});
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), c.error);
    EXPECT_TRUE(Cache().empty()) << ::testing::PrintToString(Cache());
    // The next check asks for the whole file, and gets it.
    service_->answer = [this](const platform::HttpRequest& r) { return Honest(r, program_, std::string::npos); };
    ASSERT_FALSE(Check(outcome, candidate));
    EXPECT_FALSE(service_->setupRequests.back().rangeFrom.has_value());
    EXPECT_TRUE(Same(ReadBytes(candidate.Path), program_));
  }
}

// What lies in the cache between two checks: bytes changed on disk, a
// partial of another release, one longer than the release, a link, another
// launcher that is resuming it right now.
TEST_F(ResumeTest, WhatTheCacheHoldsBetweenChecksNeverMakesABadCandidate) {
  service_->answer = [this](const platform::HttpRequest& r) { return Honest(r, program_, std::string::npos); };
  SignedUpdate::Outcome outcome;
  UpdateCandidate candidate;

  {
    SCOPED_TRACE("kept bytes changed on disk");
    KeepPartial(100000);
    std::string changed = ReadBytes(Part());
    changed[777] ^= 1;
    WriteBytes(Part(), changed);
    service_->answer = [this](const platform::HttpRequest& r) { return Honest(r, program_, std::string::npos); };
    const Error e = Check(outcome, candidate);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), text::kSetupChecksumMismatch);
    EXPECT_TRUE(Cache().empty());
    ASSERT_FALSE(Check(outcome, candidate));
    EXPECT_TRUE(Same(ReadBytes(candidate.Path), program_));
    fs::remove_all(home_ / "updates");
  }
  {
    SCOPED_TRACE("a partial of another release, and its validator");
    const std::string other = Program(5000, 9);
    fs::create_directories(home_ / "updates");
    const std::string otherPart = home_ / ("updates/setup-" + Sha256HexOf(other) + ".part");
    WriteBytes(otherPart, other.substr(0, 1000));
    WriteBytes(home_ / ("updates/setup-" + Sha256HexOf(other) + ".validator"), kEtag);
    KeepPartial(50000);  // the cache step removed the other release's download
    EXPECT_EQ(Cache().size(), 2u) << ::testing::PrintToString(Cache());  // this release's partial and validator
    EXPECT_FALSE(fs::exists(otherPart));
    fs::remove_all(home_ / "updates");
  }
  {
    SCOPED_TRACE("longer than the release");
    service_->answer = [this](const platform::HttpRequest& r) { return Honest(r, program_, std::string::npos); };
    fs::create_directories(home_ / "updates");
    WriteBytes(Part(), program_ + "more");
    ASSERT_FALSE(Check(outcome, candidate));
    EXPECT_FALSE(service_->setupRequests.back().rangeFrom.has_value());
    EXPECT_TRUE(Same(ReadBytes(candidate.Path), program_));
    fs::remove_all(home_ / "updates");
  }
  {
    SCOPED_TRACE("a link in the partial's place");
    fs::create_directories(home_ / "updates");
    const std::string elsewhere = home_ / "elsewhere.bin";
    WriteBytes(elsewhere, "not ours");
    fs::create_symlink(elsewhere, Part());
    const Error e = Check(outcome, candidate);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), text::kSetupCacheIsLink);
    EXPECT_EQ(ReadBytes(elsewhere), "not ours");
    fs::remove_all(home_ / "updates");
  }
  {
    SCOPED_TRACE("another launcher resuming it now");
    KeepPartial(100000);
    platform::NewFile other;
    std::uint64_t have = 0;
    bool busy = true;
    ASSERT_FALSE(other.Resume(Part(), have, busy));
    ASSERT_FALSE(busy);
    EXPECT_EQ(have, 100000u);
    const std::size_t requests = service_->setupRequests.size();
    const Error e = Check(outcome, candidate);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), text::kSetupDownloadBusy);
    EXPECT_EQ(service_->setupRequests.size(), requests) << "nothing asked for while another launcher downloads";
    other.Close();
    EXPECT_TRUE(Same(ReadBytes(Part()), program_.substr(0, 100000)));
    service_->answer = [this](const platform::HttpRequest& r) { return Honest(r, program_, std::string::npos); };
    ASSERT_FALSE(Check(outcome, candidate));
    EXPECT_TRUE(Same(ReadBytes(candidate.Path), program_));
  }
}

// The disk fills up in the middle of a resumed download: the check fails,
// what reached the disk stays as it is, and once there is room again the
// next check goes on from it to the proven program.
TEST_F(ResumeTest, AFullDiskEndsTheCheckAndTheNextOneGoesOnFromWhatWasWritten) {
  KeepPartial(60000);
  service_->answer = [this](const platform::HttpRequest& r) { return Honest(r, program_, std::string::npos); };
  // In a child whose files cannot grow past 150,000 bytes, as on a full disk.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{150000, 150000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
    SignedUpdate::Outcome outcome;
    UpdateCandidate candidate;
    const Error e = Check(outcome, candidate);
    ::_exit(!e ? 3 : e.text().find("write") != std::string::npos ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "3: a candidate on a full disk, 5: another failure than the write's";
  const std::string kept = ReadBytes(Part());
  EXPECT_GE(kept.size(), 60000u);
  EXPECT_LE(kept.size(), 150000u);
  EXPECT_TRUE(Same(kept, program_.substr(0, kept.size())));
  const std::size_t requests = service_->setupRequests.size();
  SignedUpdate::Outcome outcome;
  UpdateCandidate candidate;
  ASSERT_FALSE(Check(outcome, candidate));
  EXPECT_TRUE(Same(ReadBytes(candidate.Path), program_));
  ASSERT_EQ(service_->setupRequests.size(), requests + 1);
  EXPECT_EQ(service_->setupRequests.back().rangeFrom, std::optional<std::uint64_t>(kept.size()));
}

// A refused download keeps nothing, and a check that got no byte leaves no
// empty partial behind.
TEST_F(ResumeTest, ARefusalBeforeTheFirstByteLeavesNoPartial) {
  service_->answer = [](const platform::HttpRequest&) {
    Answer a;
    a.head.status = 503;
    a.head.retryAfterSeconds = 120;
    return a;
  };
  SignedUpdate update(TrustFor(ReleaseKey()), home_.path(), service_, [] { return static_cast<std::int64_t>(std::time(nullptr)); });
  SignedUpdate::Outcome outcome;
  UpdateCandidate candidate;
  const Error e = update.Check(platform::CancelToken{}, false, outcome, candidate);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), text::kUpdateHttpStatus);
  EXPECT_EQ(update.RetryAfter(), std::optional<std::chrono::seconds>(120));
  EXPECT_TRUE(Cache().empty()) << ::testing::PrintToString(Cache());
}

}  // namespace
}  // namespace volmar::launcher

namespace volmar::launcher {
namespace {

// A server may answer a resumed request with less than the rest (a cache
// that serves a file in slices, say): a 206 that starts where the kept bytes
// end and names the release's size is their continuation, however far it
// goes. What it brings stays for the next check, which goes on from its end;
// a byte past the range it named is no byte of the file at a known place.
TEST_F(ResumeTest, AShorterRangeContinuesTheDownloadAndTheNextCheckGoesOnFromItsEnd) {
  const std::size_t kept = 100000;
  const std::size_t last = 199999;  // the range ends 100,000 bytes before the file does
  struct Case {
    const char* name;
    std::size_t extra;                            // bytes sent past the range
    std::optional<std::uint64_t> contentLength;   // nullopt: none announced
    const char* error;
    std::size_t keptAfter;                        // the partial the next check finds
  };
  const std::vector<Case> cases = {
      {"exactly the range", 0, last + 1 - kept, text::kIncompleteSetup, last + 1},
      {"the range, unannounced", 0, std::nullopt, text::kIncompleteSetup, last + 1},
      {"more than the range, unannounced", 10, std::nullopt, text::kOversizedSetup, 0},
      {"a length other than the range's", 0, last + 2 - kept, text::kSetupSizeMismatch, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "updates");
    KeepPartial(kept);
    service_->answer = [&](const platform::HttpRequest& r) {
      Answer a;
      a.head.status = 206;
      a.head.etag = kEtag;
      a.head.contentRange = platform::ContentRange{*r.rangeFrom, last, program_.size()};
      a.head.contentLength = c.contentLength;
      a.body = program_.substr(*r.rangeFrom, last + 1 - *r.rangeFrom + c.extra);
      return a;
    };
    SignedUpdate::Outcome outcome;
    UpdateCandidate candidate;
    const Error e = Check(outcome, candidate);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), c.error);
    if (c.keptAfter == 0) {
      EXPECT_TRUE(Cache().empty()) << ::testing::PrintToString(Cache());
    } else {
      EXPECT_TRUE(Same(ReadBytes(Part()), program_.substr(0, c.keptAfter)));
    }
    service_->answer = [this](const platform::HttpRequest& r) { return Honest(r, program_, std::string::npos); };
    ASSERT_FALSE(Check(outcome, candidate));
    if (c.keptAfter == 0) {
      EXPECT_FALSE(service_->setupRequests.back().rangeFrom.has_value());
    } else {
      EXPECT_EQ(service_->setupRequests.back().rangeFrom, std::optional<std::uint64_t>(c.keptAfter));
    }
    EXPECT_TRUE(Same(ReadBytes(candidate.Path), program_));
  }
}

// A weak entity tag cannot make a range conditional: a server compares
// If-Range strongly, so a weak tag never matches and every resumed request
// would bring the whole file again. The kept bytes' Last-Modified does.
TEST_F(ResumeTest, AWeakEntityTagLeavesIfRangeToTheModificationTime) {
  const std::string weak = "W/\"v1-setup\"";
  const std::string modified = "Sun, 06 Nov 1994 08:49:37 GMT";
  service_->answer = [&](const platform::HttpRequest& r) {
    Answer a;
    a.head.etag = weak;
    a.head.lastModified = modified;
    a.cutAfter = 70000;
    // As a server does it: If-Range is true only for the same date or a
    // strong tag that is the same.
    const bool unchanged = r.ifRange.empty() || r.ifRange == modified;
    if (r.rangeFrom && unchanged && *r.rangeFrom < program_.size()) {
      a.head.status = 206;
      a.head.contentRange = platform::ContentRange{*r.rangeFrom, program_.size() - 1, program_.size()};
      a.head.contentLength = program_.size() - *r.rangeFrom;
      a.body = program_.substr(*r.rangeFrom);
    } else {
      a.head.status = 200;
      a.head.contentLength = program_.size();
      a.body = program_;
    }
    return a;
  };
  UpdateCandidate candidate;
  EXPECT_EQ(ChecksToCandidate(10, candidate), 5);
  ASSERT_GE(service_->setupRequests.size(), 2u);
  EXPECT_EQ(service_->setupRequests[1].ifRange, modified);
  EXPECT_EQ(service_->bytesSent, program_.size());
}
}  // namespace
}  // namespace volmar::launcher

namespace volmar::launcher {
namespace {

// A folder where the download is kept is nothing a launcher wrote: it is put
// aside, as a cached program that fails is, with what it holds, and the check
// downloads the program instead of failing on it for as long as the release
// is offered.
TEST_F(ResumeTest, AFolderInThePartialsPlaceIsPutAsideAndTheDownloadGoesOn) {
  service_->answer = [this](const platform::HttpRequest& r) { return Honest(r, program_, std::string::npos); };
  fs::create_directories(Part());
  WriteBytes(Part() + "/inside.txt", "someone's");
  SignedUpdate::Outcome outcome;
  UpdateCandidate candidate;
  const Error e = Check(outcome, candidate);
  ASSERT_FALSE(e) << e.text();
  EXPECT_TRUE(Same(ReadBytes(candidate.Path), program_));
  EXPECT_FALSE(fs::exists(Part()));
  std::vector<std::string> aside;
  for (const std::string& name : Cache()) {
    if (name.starts_with("invalid-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(Cache());
  EXPECT_EQ(ReadBytes(fs::path(home_.path()) / "updates" / aside[0] / "inside.txt"), "someone's");
}

}  // namespace
}  // namespace volmar::launcher
