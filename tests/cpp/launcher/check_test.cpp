// The release check against a real HTTPS server on 127.0.0.1 with a test CA
// made here: download, cache, size and form rules, TLS versions and redirects.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "native-launcher/messages.h"
#include "internal/platform/https_posix.h"
#include "native-launcher/rollout.h"
#include "native-launcher/signed_update.h"
#include "internal/release/text.h"
#include "test_support.h"

namespace volmar::launcher {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The assertion is fatal for this helper alone: it returns here and the caller goes on. The tools'
// own output is discarded, so the failure message shows the command instead.
void Run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// The test CA and a server certificate for 127.0.0.1 signed by it.
struct Pki {
  TempDir dir;
  // Paths of PEM files inside `dir`, not their contents.
  std::string ca, cert, key, strangerCa;
  Pki() {
    ca = dir / "ca.pem";
    cert = dir / "server.pem";
    key = dir / "server.key";
    const std::string d = dir.path();
    Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=VOLMAR-test-CA -keyout " + d + "/ca.key -out " +
        ca + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    strangerCa = dir / "stranger-ca.pem";
    // Signs nothing. A client that trusts this CA alone must refuse the server, which
    // UntrustedServerIsRefused relies on.
    Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=VOLMAR-stranger-CA -keyout " + d +
        "/stranger.key -out " + strangerCa + " -addext basicConstraints=critical,CA:TRUE");
    // The tests reach the server by IP address, so the certificate has to name that address as an
    // IP entry in subjectAltName. The file must exist before the signing command below reads it.
    WriteBytes(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    // The key is left unencrypted (-nodes), so the server process can load it without a
    // passphrase.
    Run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + key + " -out " + d + "/server.csr");
    Run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + ca + " -CAkey " + d +
        "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + cert);
  }
};

// Runs the Python HTTPS server as a child process. Two files and two pipes connect it to the test:
// routes go in through a JSON file that tests rewrite while the server runs, requests come back
// through a log file, the port arrives on the child's output, and closing the child's input ends
// it.
class Server {
 public:
  Server(const Pki& pki, const std::string& tls = "1.2") {
    routes_ = dir_ / "routes.json";
    log_ = dir_ / "requests.log";
    // Written before the fork, so the routes file is there when the child starts.
    WriteBytes(routes_, "{}");
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(VOLMAR_PYTHON, VOLMAR_PYTHON, VOLMAR_HTTPS_SERVER, "--cert", pki.cert.c_str(), "--key",
              pki.key.c_str(), "--routes", routes_.c_str(), "--log", log_.c_str(), "--tls", tls.c_str(),
              static_cast<char*>(nullptr));
      // Reached when execl fails. _Exit skips the exit handlers and static destructors copied from
      // the test process; the parent then reads end of file instead of a port line.
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Kept open for the life of this object, because the server takes the end of its input as the
    // order to stop.
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    // Blocks until the server prints its port, so the constructor returns with a server that has
    // one. End of file or another line leaves port 0, which callers must check before using the
    // server.
    if (std::fgets(line, sizeof line, f) == nullptr || std::sscanf(line, "PORT %d", &port_) != 1) port_ = 0;
    std::fclose(f);
  }
  ~Server() {
    ::close(stdin_);  // the server ends when its input closes
    // Reaps the child, so that no process is left behind and the server has ended before the
    // members, with its directory, are destroyed.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  void SetRoutes(const std::string& json) { WriteBytes(routes_, json); }
  // The whole log since the server started. The suite shares one server, so a test that asks what
  // its own check requested compares with a copy taken beforehand.
  std::string Requests() const { return ReadBytes(log_); }
  // Puts a body beside the routes file and returns its path for a route's `body_file`. Reusing a
  // name, as Serve does, replaces the earlier bytes.
  std::string File(const std::string& name, const std::string& bytes) {
    const std::string p = dir_ / name;
    WriteBytes(p, bytes);
    return p;
  }

 private:
  TempDir dir_;
  std::string routes_, log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// The fixed seed makes equal sizes give equal bytes, and so equal digests, in each call. The first
// two bytes are then overwritten with the "MZ" of a Windows program, so `size` must be at least 2.
std::string SetupBytes(std::size_t size) {
  std::mt19937 rng(7);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  s[0] = 'M';
  s[1] = 'Z';
  return s;
}

// One certificate set and one server serve the whole suite, while GoogleTest builds a new fixture
// object, and with it a new `home_`, for each test. Routes therefore carry over from test to test
// until they are set again; cache contents in `home_` do not.
class CheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Pki();
    server_ = new Server(*pki_);
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the server was started with certificate files that lie in the
    // directory of `pki_`.
    delete server_;
    delete pki_;
  }

  // A fatal failure in SetUp keeps the test body from running, so no test goes on to use port 0.
  void SetUp() override { ASSERT_NE(server_->port(), 0) << "the test server did not start"; }

  // The server's port is known only at run time, so the trusted origin is filled in here for each
  // check.
  UpdateTrust Trust() const {
    UpdateTrust t = TrustFor(ReleaseKey());
    t.Origin = server_->origin();
    return t;
  }

  // Serves a release naming `setup` (its digest and size unless overridden) and
  // the setup program itself with the extra route options `setupRoute`.
  void Serve(const std::string& setup, const std::string& setupRoute = "", std::string sha = "",
             std::uint64_t size = 0, std::uint64_t sequence = 8, const std::string& version = "0.2.0",
             const std::string& rollout = "") {
    // The defaults, sequence 8 and version 0.2.0, make a release newer than the installed one;
    // sequence 7 with 0.1.0 is the current one.
    ReleaseSpec spec;
    spec.rollout = rollout;
    spec.sequence = sequence;
    spec.version = version;
    spec.url = server_->url("/files/VOLMAR-Setup.exe");
    spec.sha256 = sha.empty() ? Sha256HexOf(setup) : sha;
    // Zero stands for "the size of `setup`", so a release that states size 0 cannot be served
    // through this helper.
    spec.size = size ? size : setup.size();
    // Kept byte for byte, so that a test can compare it with the envelope stored in the candidate.
    lastEnvelope_ = SignedEnvelope(ReleaseJson(ReleaseMembers(spec), SetupMembers(spec)));
    const std::string envelope = server_->File("envelope.json", lastEnvelope_);
    const std::string setupFile = server_->File("setup.exe", setup);
    // Replaces the whole route table, after both body files are in place. `setupRoute` is raw JSON
    // members without a leading comma: `"status": 410` turns the second route into {"body_file":
    // "...", "status": 410}.
    server_->SetRoutes("{\"/v1/launcher-updates/current\": {\"body_file\": " + Quote(envelope) +
                       "}, \"/files/VOLMAR-Setup.exe\": {\"body_file\": " + Quote(setupFile) +
                       (setupRoute.empty() ? "" : ", " + setupRoute) + "}}");
  }

  Error RunCheck(SignedUpdate::Outcome& outcome, UpdateCandidate& candidate, const std::string& ca = pki_->ca) {
    return CheckIn(home_.path(), false, outcome, candidate, ca);
  }
  // For tests that prepare a home of their own, such as one with a failure record or a rollout
  // number already in it.
  Error CheckIn(const std::string& home, bool checkNow, SignedUpdate::Outcome& outcome, UpdateCandidate& candidate,
                const std::string& ca = pki_->ca) {
    return CheckWith(platform::MakeCurlHttpsClient(ca), home, checkNow, outcome, candidate);
  }
  Error RunCheckWith(std::shared_ptr<platform::HttpsClient> client, SignedUpdate::Outcome& outcome,
                     UpdateCandidate& candidate) {
    return CheckWith(std::move(client), home_.path(), false, outcome, candidate);
  }
  Error CheckWith(std::shared_ptr<platform::HttpsClient> client, const std::string& home, bool checkNow,
                  SignedUpdate::Outcome& outcome, UpdateCandidate& candidate) {
    // Each call builds a new SignedUpdate, as a new launcher run would, so what one check leaves
    // for the next has to come from the home directory. The clock is the real one, since the
    // release's validity is judged against it.
    SignedUpdate update(Trust(), home, std::move(client), [] {
      return static_cast<std::int64_t>(std::time(nullptr));
    });
    return update.Check(platform::CancelToken{}, checkNow, outcome, candidate);
  }

  std::vector<std::string> CacheEntries() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a missing `updates` directory gives an end iterator rather than an
    // exception. An empty result can thus mean an empty directory or none.
    for (const auto& e : fs::directory_iterator(home_ / "updates", ec)) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }
  bool AnyPart() const {
    for (const auto& n : CacheEntries()) {
      if (n.ends_with(".part")) return true;
    }
    return false;
  }

  // Static because SetUpTestSuite and TearDownTestSuite run without a fixture object.
  static Pki* pki_;
  static Server* server_;
  TempDir home_;
  std::string lastEnvelope_;
};

Pki* CheckTest::pki_ = nullptr;
Server* CheckTest::server_ = nullptr;

TEST_F(CheckTest, DownloadsAndProvesTheSetupProgram) {
  const std::string setup = SetupBytes(200000);
  Serve(setup);
  SignedUpdate::Outcome outcome;
  UpdateCandidate candidate;
  ASSERT_FALSE(RunCheck(outcome, candidate));
  ASSERT_EQ(outcome, SignedUpdate::Outcome::Candidate);
  // The cached file is named after its digest, so a later check can find it from the release
  // document alone.
  const std::string name = "VOLMAR-Setup-" + Sha256HexOf(setup) + ".exe";
  EXPECT_EQ(candidate.Path, home_ / ("updates/" + name));
  EXPECT_EQ(ReadBytes(candidate.Path), setup);
  EXPECT_EQ(candidate.Release.Version, "0.2.0");
  EXPECT_EQ(candidate.Release.Size, setup.size());
  // UpdateMonitor::Finish verifies the envelope again before the hand-over, so the candidate must
  // carry the signed bytes unchanged.
  EXPECT_EQ(candidate.Envelope, lastEnvelope_);
  // Exactly one entry: the .part file has become the setup program, and no rollout number was
  // drawn for a release without a share.
  EXPECT_EQ(CacheEntries(), std::vector<std::string>{name});
  const std::string requests = server_->Requests();
  EXPECT_NE(requests.find("\"agent\": \"VOLMAR-Launcher-Updater/2\""), std::string::npos) << requests;
}

TEST_F(CheckTest, SameSequenceIsCurrentAndTouchesNoCache) {
  Serve(SetupBytes(100), "", "", 0, 7, "0.1.0");
  // Preset to the opposite result, so the test passes only if Check really writes Current.
  SignedUpdate::Outcome outcome = SignedUpdate::Outcome::Candidate;
  UpdateCandidate candidate;
  ASSERT_FALSE(RunCheck(outcome, candidate));
  EXPECT_EQ(outcome, SignedUpdate::Outcome::Current);
  EXPECT_FALSE(fs::exists(home_ / "updates"));
}

// A release that this installation rolled back is no newer release, however
// the check was asked for, until a higher one comes.
TEST_F(CheckTest, AReleaseThatWasRolledBackWaitsForAHigherOne) {
  const std::string setup = SetupBytes(3000);
  struct Row {
    const char* record;  // the failure record's bytes; nullptr: none
    bool checkNow;
    bool taken;
  };
  // A record holds the release back when its sequence is the integer 8. Sequence 7, the string
  // "8", 8.0, an array and an object cut off before its brace all let release 8 through, while a
  // leading byte order mark does not spoil a valid record.
  const std::vector<Row> rows = {
      {nullptr, false, true},
      {R"({"sequence": 8, "payloadSha256": "00"})", false, false},
      {R"({"sequence": 8})", true, false},  // the setup program would refuse it all the same
      {"\xEF\xBB\xBF{\"sequence\": 8}", false, false},
      {R"({"sequence": 7})", false, true},  // an older failure: the newer release is taken
      {R"({"sequence": "8"})", false, true},
      {R"({"sequence": 8.0})", false, true},
      {R"([8])", false, true},
      {R"({"sequence": 8)", false, true},
      // Read as the installation procedure reads it: names in any letter
      // case, and a repeated one is no record (the procedure would keep the
      // last, and release 8 would be installed).
      {R"({"Sequence": 8})", false, false},
      {R"({"sequence": 8, "sequence": 9})", false, true},
      {R"({"sequence": 9, "SEQUENCE": 8})", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.record ? row.record : "no record");
    // A new home for each row, so neither the record nor the cached setup program of an earlier
    // row can influence this one.
    TempDir home;
    if (row.record) WriteBytes(home / "launcher-update-failure.json", row.record);
    Serve(setup, "", "", 0, 8, "0.2.0");
    SignedUpdate::Outcome outcome;
    UpdateCandidate candidate;
    const Error e = CheckIn(home.path(), row.checkNow, outcome, candidate);
    // Holding a release back is an ordinary outcome, Current, and not an error.
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(outcome, row.taken ? SignedUpdate::Outcome::Candidate : SignedUpdate::Outcome::Current);
  }
  // A link in the record's place is not the rollback's record.
  TempDir home;
  WriteBytes(home / "elsewhere.json", R"({"sequence": 8})");
  // The target holds a record that would block release 8 if it lay here itself, so the Candidate
  // below shows that the link was not followed.
  fs::create_symlink(home / "elsewhere.json", home / "launcher-update-failure.json");
  Serve(setup, "", "", 0, 8, "0.2.0");
  SignedUpdate::Outcome outcome;
  UpdateCandidate candidate;
  ASSERT_FALSE(CheckIn(home.path(), false, outcome, candidate));
  EXPECT_EQ(outcome, SignedUpdate::Outcome::Candidate);
}

// A newer release offered to a share that leaves this installation out is no
// newer release: nothing is downloaded. The installation's number is kept in
// the cache, and only a release offered to a share makes it be drawn.
TEST_F(CheckTest, RolloutDecidesWhetherANewerReleaseIsTaken) {
  const std::string setup = SetupBytes(3000);
  const std::string name = "VOLMAR-Setup-" + Sha256HexOf(setup) + ".exe";
  struct Row {
    const char* rollout;
    bool checkNow;
    bool taken;
  };
  // The share takes in numbers below the percentage: 42 is outside 42 percent but inside 43. A
  // check asked for by the user passes even at 0 percent.
  const std::vector<Row> rows = {
      {R"({"percent": 42})", false, false},  // the installation's number is 42
      {R"({"percent": 0})", false, false},
      {R"({"percent": 43})", false, true},
      {R"({"percent": 0})", true, true},
      {R"({"percent": 100})", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.rollout) + (row.checkNow ? " check-now" : ""));
    TempDir home;
    fs::create_directories(home / "updates");
    // Planted in advance, so the limits in the rows can be set exactly at and just above this
    // installation's number.
    WriteBytes(home / "updates/rollout-number", "42");
    Serve(setup, "", "", 0, 8, "0.2.0", row.rollout);
    // The log also holds requests from earlier rows and tests; cutting it at this length leaves
    // those of this check.
    const std::string before = server_->Requests();
    // Starts as the wrong answer for the row, so an outcome that Check never wrote would fail
    // below.
    SignedUpdate::Outcome outcome = row.taken ? SignedUpdate::Outcome::Current : SignedUpdate::Outcome::Candidate;
    UpdateCandidate candidate;
    const Error e = CheckIn(home.path(), row.checkNow, outcome, candidate);
    ASSERT_FALSE(e) << e.text();
    const std::string requests = server_->Requests().substr(before.size());
    if (row.taken) {
      EXPECT_EQ(outcome, SignedUpdate::Outcome::Candidate);
      EXPECT_EQ(candidate.Path, home / ("updates/" + name));
      // Finish judges the share a second time from the candidate. Without this flag, a release
      // taken on request at 0 percent would be refused at the hand-over.
      EXPECT_EQ(candidate.CheckNow, row.checkNow);
      EXPECT_NE(requests.find("/files/VOLMAR-Setup.exe"), std::string::npos) << requests;
    } else {
      EXPECT_EQ(outcome, SignedUpdate::Outcome::Current);
      EXPECT_EQ(requests.find("/files/VOLMAR-Setup.exe"), std::string::npos) << requests;
      EXPECT_FALSE(fs::exists(home / ("updates/" + name)));
    }
    // The stored number must survive the check: a new draw each time would let an installation
    // drift into a share that had left it out.
    EXPECT_EQ(ReadBytes(home / "updates/rollout-number"), "42");
  }

  // Offered to everyone, explicitly or by leaving the member out: no number
  // is drawn, the cache holds what it always held.
  for (const char* rollout : {R"({"percent": 100})", ""}) {
    TempDir home;
    Serve(setup, "", "", 0, 8, "0.2.0", rollout);
    SignedUpdate::Outcome outcome;
    UpdateCandidate candidate;
    ASSERT_FALSE(CheckIn(home.path(), false, outcome, candidate));
    EXPECT_EQ(outcome, SignedUpdate::Outcome::Candidate);
    EXPECT_FALSE(fs::exists(home / "updates/rollout-number")) << rollout;
  }
  // A fresh installation draws its number when a share first matters.
  TempDir home;
  // At 0 percent the outcome is Current whichever number is drawn, so the test does not depend on
  // chance.
  Serve(setup, "", "", 0, 8, "0.2.0", R"({"percent": 0})");
  SignedUpdate::Outcome outcome;
  UpdateCandidate candidate;
  ASSERT_FALSE(CheckIn(home.path(), false, outcome, candidate));
  EXPECT_EQ(outcome, SignedUpdate::Outcome::Current);
  std::uint32_t number = 0;
  EXPECT_TRUE(ParseRolloutNumber(ReadBytes(home / "updates/rollout-number"), number));
}

TEST_F(CheckTest, ReleaseDocumentFailures) {
  struct Row {
    const char* name;
    std::string route;  // route object for the release path
    const char* expected;
  };
  // A correctly signed document, used as the body of the status 500 row and as the redirect's
  // target. A client that ignored the status or followed the redirect would receive a well-formed
  // release, so the refusal has to come from the status.
  const std::string valid = server_->File("valid.json", SignedEnvelope(ReleaseJson(ReleaseMembers({}), SetupMembers({}))));
  // One byte over the limit of 32,768.
  const std::string big = server_->File("big.json", std::string(32769, ' '));
  // The oversized body is served twice: with a length, which can be refused from the header, and
  // without one, where the excess shows only while the bytes are counted.
  const std::vector<Row> rows = {
      {"redirect not followed",
       "{\"status\": 302, \"headers\": {\"Location\": " + Quote(server_->url("/elsewhere")) + "}}",
       text::kUpdateHttpStatus},
      {"status 404", "{\"status\": 404}", text::kUpdateHttpStatus},
      {"status 500 with a valid body", "{\"status\": 500, \"body_file\": " + Quote(valid) + "}",
       text::kUpdateHttpStatus},
      {"32,769 bytes", "{\"body_file\": " + Quote(big) + "}", text::kOversizedRelease},
      {"32,769 bytes without a length", "{\"body_file\": " + Quote(big) + ", \"no_length\": true}",
       text::kOversizedRelease},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_->SetRoutes("{\"/v1/launcher-updates/current\": " + row.route + ", \"/elsewhere\": {\"body_file\": " +
                       Quote(valid) + "}}");
    SignedUpdate::Outcome outcome;
    UpdateCandidate candidate;
    const Error e = RunCheck(outcome, candidate);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), row.expected);
  }
  // Searches the log of the whole suite, which works because no test requests this path directly.
  EXPECT_EQ(server_->Requests().find("/elsewhere"), std::string::npos) << "a redirect was followed";
}

TEST_F(CheckTest, ReleaseDocumentOf32768BytesIsAccepted) {
  // Padded with spaces to the limit; the release it names is the current one.
  ReleaseSpec spec;
  spec.sequence = 7;
  spec.version = "0.1.0";
  spec.url = server_->url("/files/VOLMAR-Setup.exe");
  std::string envelope = SignedEnvelope(ReleaseJson(ReleaseMembers(spec), SetupMembers(spec)));
  // JSON permits white space after the value, so the padding changes the size and not the meaning.
  // The envelope must be shorter than 32,768 bytes to begin with, or the unsigned subtraction
  // would wrap around.
  envelope += std::string(32768 - envelope.size(), ' ');
  server_->SetRoutes("{\"/v1/launcher-updates/current\": {\"body_file\": " +
                     Quote(server_->File("exact.json", envelope)) + "}}");
  SignedUpdate::Outcome outcome = SignedUpdate::Outcome::Candidate;
  UpdateCandidate candidate;
  const Error e = RunCheck(outcome, candidate);
  EXPECT_FALSE(e) << e.text();
  EXPECT_EQ(outcome, SignedUpdate::Outcome::Current);
}

// A refused download keeps nothing; one cut short keeps what arrived, under
// the release's digest, for the next check to go on with.
TEST_F(CheckTest, RefusedDownloadsKeepNothingAndCutOnesKeepWhatArrived) {
  const std::string setup = SetupBytes(70000);
  std::string notPe = setup;
  notPe[0] = 'Z';
  struct Row {
    const char* name;
    std::string body;
    std::string route;
    std::string sha;  // "" = the body's
    std::uint64_t size;
    const char* expected;
    std::size_t kept;  // bytes of the partial download left for the next check
  };
  const std::vector<Row> rows = {
      {"announced length differs", setup, "\"length\": 70001", "", 70000, text::kSetupSizeMismatch, 0},
      {"one byte short", setup, "\"truncate\": 69999", "", 70000, text::kIncompleteSetup, 69999},
      {"unannounced and short", setup.substr(0, 69999), "\"no_length\": true", Sha256HexOf(setup), 70000,
       text::kIncompleteSetup, 69999},
      {"unannounced and long", setup + "x", "\"no_length\": true", Sha256HexOf(setup), 70000, text::kOversizedSetup,
       0},
      {"not a program", notPe, "", "", 0, text::kSetupIsNotPe, 0},
      {"other digest", setup, "", std::string(64, '0'), 0, text::kSetupChecksumMismatch, 0},
      {"status 403", setup, "\"status\": 403", "", 0, text::kUpdateHttpStatus, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home_ / "updates");
    Serve(row.body, row.route, row.sha, row.size);
    SignedUpdate::Outcome outcome;
    UpdateCandidate candidate;
    const Error e = RunCheck(outcome, candidate);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), row.expected);
    if (row.kept == 0) {
      EXPECT_TRUE(CacheEntries().empty()) << "nothing is kept of a refused download: "
                                          << ::testing::PrintToString(CacheEntries());
      continue;
    }
    const std::string part = home_ / ("updates/setup-" + Sha256HexOf(setup) + ".part");
    EXPECT_EQ(ReadBytes(part).size(), row.kept);
    EXPECT_TRUE(ReadBytes(part) == setup.substr(0, row.kept));
  }
}

// Fetches the release document for real, then breaks down in the middle of the
// setup program's download with an exception, as a failed allocation would.
class FailingDownload final : public platform::HttpsClient {
 public:
  explicit FailingDownload(std::unique_ptr<platform::HttpsClient> real) : real_(std::move(real)) {}
  Error Get(const platform::HttpRequest& request, const platform::CancelToken& cancel,
            platform::HttpSink& sink) override {
    if (request.url.find("/files/") == std::string::npos) return real_->Get(request, cancel, sink);
    if (Error e = sink.OnResponse(platform::HttpResponse{.status = 200})) return e;
    const std::string head = "MZ first bytes";
    if (Error e = sink.OnData({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()})) return e;
    throw std::bad_alloc();
  }

 private:
  std::unique_ptr<platform::HttpsClient> real_;
};

// What arrived before the exception stays, closed, and the next check goes
// on from it to a proven program.
TEST_F(CheckTest, ExceptionInTheDownloadKeepsWhatArrivedForTheNextCheck) {
  const std::string setup = SetupBytes(70000);
  Serve(setup);
  SignedUpdate::Outcome outcome;
  UpdateCandidate candidate;
  EXPECT_THROW((void)RunCheckWith(std::make_shared<FailingDownload>(platform::MakeCurlHttpsClient(pki_->ca)), outcome,
                                  candidate),
               std::bad_alloc);
  const std::string part = "setup-" + Sha256HexOf(setup) + ".part";
  EXPECT_EQ(CacheEntries(), std::vector<std::string>{part});
  EXPECT_EQ(ReadBytes(home_ / ("updates/" + part)), "MZ first bytes");
  // The kept bytes are not the server's: the resumed program fails its
  // digest, goes, and the check after that downloads it whole.
  Serve(setup, "\"ranges\": true");
  const Error resumed = RunCheck(outcome, candidate);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed.text(), text::kSetupChecksumMismatch);
  EXPECT_TRUE(CacheEntries().empty()) << ::testing::PrintToString(CacheEntries());
  ASSERT_FALSE(RunCheck(outcome, candidate));
  EXPECT_TRUE(ReadBytes(candidate.Path) == setup);
}

TEST_F(CheckTest, StaleTemporaryFilesAreSweptAndNothingElse) {
  const std::string setup = SetupBytes(4000);
  Serve(setup);
  const fs::path updates = home_ / "updates";
  fs::create_directories(updates);
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::string stale = "setup-" + hex + ".part";
  const std::string alsoStale = "setup-" + std::string(32, 'f') + ".part";
  const std::string inProgress = "setup-" + std::string(32, '1') + ".part";
  const std::vector<std::string> otherNames = {
      "setup-0123456789ABCDEF0123456789ABCDEF.part",  // capitals
      "setup-" + hex.substr(1) + ".part",             // 31 digits
      "setup-" + hex + ".part.old",
      "xsetup-" + hex + ".part",
      "invalid-" + hex + ".cache",
      "rollout-number.new-" + hex.substr(1),  // 31 digits
      "rollout-number.new-" + hex + ".old",
      "rollout-number.old-" + hex.substr(1),  // 31 digits
  };
  for (const std::string& name : otherNames) WriteBytes((updates / name).string(), "keep");
  WriteBytes((updates / stale).string(), "left by a killed run");
  // A download of a release that the service no longer offers, and what its
  // bytes came with.
  WriteBytes((updates / ("setup-" + std::string(64, 'e') + ".part")).string(), "MZ of an older release");
  WriteBytes((updates / ("setup-" + std::string(64, 'e') + ".validator")).string(), "\"older\"");
  WriteBytes((updates / alsoStale).string(), "");
  // The installation's number, cut short between its write and its rename.
  WriteBytes((updates / ("rollout-number.new-" + hex)).string(), "37");
  // An unusable number moved out of the way, not yet deleted.
  WriteBytes((updates / ("rollout-number.old-" + hex)).string(), "x");
  // Another launcher's download, still being written.
  platform::NewFile writing;
  ASSERT_FALSE(writing.Create((updates / inProgress).string()));
  // A link by a download's name: neither it nor what it points at is touched.
  const std::string target = home_ / "elsewhere.bin";
  WriteBytes(target, "not ours");
  const std::string linkName = "setup-" + std::string(32, '2') + ".part";
  fs::create_symlink(target, updates / linkName);
  fs::create_directory(updates / ("setup-" + std::string(32, '3') + ".part"));

  SignedUpdate::Outcome outcome;
  UpdateCandidate candidate;
  ASSERT_FALSE(RunCheck(outcome, candidate));
  ASSERT_EQ(outcome, SignedUpdate::Outcome::Candidate);

  std::vector<std::string> expected = otherNames;
  expected.push_back(inProgress);
  expected.push_back(linkName);
  expected.push_back("setup-" + std::string(32, '3') + ".part");
  expected.push_back("VOLMAR-Setup-" + Sha256HexOf(setup) + ".exe");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(CacheEntries(), expected);
  EXPECT_EQ(ReadBytes(target), "not ours");
  writing.Close();
}

TEST_F(CheckTest, CachedSetupIsUsedWithoutDownload) {
  const std::string setup = SetupBytes(5000);
  Serve(setup);
  SignedUpdate::Outcome outcome;
  UpdateCandidate first, second;
  ASSERT_FALSE(RunCheck(outcome, first));
  // The setup bytes are the same, so the release names the same digest and the check finds the
  // file from the first run under that name.
  Serve(setup, "\"status\": 410");  // a download now would fail
  ASSERT_FALSE(RunCheck(outcome, second));
  EXPECT_EQ(outcome, SignedUpdate::Outcome::Candidate);
  EXPECT_EQ(second.Path, first.Path);
}

TEST_F(CheckTest, ChangedCachedSetupIsMovedAsideAndDownloadedAgain) {
  const std::string setup = SetupBytes(5000);
  Serve(setup);
  SignedUpdate::Outcome outcome;
  UpdateCandidate candidate;
  ASSERT_FALSE(RunCheck(outcome, candidate));
  std::string changed = setup;
  // One flipped bit at offset 100 keeps the size and the "MZ" start, so only the digest can reveal
  // the change.
  changed[100] ^= 1;
  WriteBytes(candidate.Path, changed);

  ASSERT_FALSE(RunCheck(outcome, candidate));
  EXPECT_EQ(ReadBytes(candidate.Path), setup);
  const auto names = CacheEntries();
  ASSERT_EQ(names.size(), 2u);
  // Upper case sorts before lower case, which puts "VOLMAR-Setup-..." first and "invalid-..."
  // second; the choice holds for either order.
  const std::string aside = names[1].starts_with("invalid-") ? names[1] : names[0];
  ASSERT_TRUE(aside.starts_with("invalid-") && aside.ends_with(".cache")) << aside;
  EXPECT_TRUE(IsLowerHex(aside.substr(8, 32), 32));
  // "invalid-" is 8 characters, the digits 32 and ".cache" 6, 46 in total, so nothing else can
  // stand in the name.
  EXPECT_EQ(aside.size(), 8u + 32u + 6u);
  // The changed file is kept under its new name, not deleted.
  EXPECT_EQ(ReadBytes(home_ / ("updates/" + aside)), changed);
}

TEST_F(CheckTest, LinksInTheCacheAreRefused) {
  const std::string setup = SetupBytes(3000);
  Serve(setup);
  SignedUpdate::Outcome outcome;
  UpdateCandidate candidate;
  {
    TempDir elsewhere;
    // The first case makes the whole cache directory a link; the second, further down, just the
    // setup program in a real directory.
    fs::create_directory_symlink(elsewhere.path(), home_ / "updates");
    const Error e = RunCheck(outcome, candidate);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), text::kUpdateDirectoryIsLink);
    // The refusal has to come before the first write, or files would land in the link's target.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    // Removes the link itself, not the directory behind it, and frees the name for the real
    // directory created next.
    fs::remove(home_ / "updates");
  }
  fs::create_directory(home_ / "updates");
  const std::string real = home_ / "real.exe";
  WriteBytes(real, setup);
  // The link has the right name and leads to the right bytes, so size and digest would both match;
  // it is refused for being a link.
  fs::create_symlink(real, home_ / ("updates/VOLMAR-Setup-" + Sha256HexOf(setup) + ".exe"));
  const Error e = RunCheck(outcome, candidate);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), text::kSetupCacheIsLink);
}

TEST_F(CheckTest, UntrustedServerIsRefused) {
  Serve(SetupBytes(100));
  SignedUpdate::Outcome outcome;
  UpdateCandidate candidate;
  const Error e = RunCheck(outcome, candidate, pki_->strangerCa);  // not the CA that signed it
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("HTTPS request failed"), std::string::npos) << e.text();
}

TEST_F(CheckTest, CancelledCheckFetchesNothing) {
  Serve(SetupBytes(100));
  platform::CancelSource stop;
  // Cancelled before Check is called, so the token is already set when the check first looks at
  // it.
  stop.Cancel();
  SignedUpdate update(Trust(), home_.path(), platform::MakeCurlHttpsClient(pki_->ca), [] { return std::int64_t{0}; });
  SignedUpdate::Outcome outcome;
  UpdateCandidate candidate;
  const std::string before = server_->Requests();
  const Error e = update.Check(platform::CancelToken{&stop}, false, outcome, candidate);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), text::kCheckCancelled);
  // The complete log is compared, so even a request for the release document would show.
  EXPECT_EQ(server_->Requests(), before);
}

// Runs one check that another thread cancels after `cut`; gives its error
// and how long it took.
Error CheckCancelledAfter(const UpdateTrust& trust, const std::string& home, const std::string& ca,
                          std::chrono::milliseconds cut, std::chrono::steady_clock::duration& took) {
  platform::CancelSource stop;
  SignedUpdate update(trust, home, platform::MakeCurlHttpsClient(ca), [] { return std::int64_t{0}; });
  std::thread canceller([&] {
    std::this_thread::sleep_for(cut);
    stop.Cancel();
  });
  SignedUpdate::Outcome outcome;
  UpdateCandidate candidate;
  const auto started = std::chrono::steady_clock::now();
  const Error e = update.Check(platform::CancelToken{&stop}, false, outcome, candidate);
  took = std::chrono::steady_clock::now() - started;
  canceller.join();
  return e;
}

TEST_F(CheckTest, CancellingAbortsARequestInFlight) {
  server_->SetRoutes("{\"/v1/launcher-updates/current\": {\"delay\": 8}}");
  std::chrono::steady_clock::duration took{};
  const Error e = CheckCancelledAfter(Trust(), home_.path(), pki_->ca, std::chrono::milliseconds(500), took);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), text::kCheckCancelled);
  EXPECT_LT(took, std::chrono::seconds(5)) << "the request was not aborted";
}

// A download that keeps delivering is cut all the same: every read completes
// quickly, and the cancellation must still end the check within about a second.
TEST_F(CheckTest, CancellingEndsADownloadWhileDataKeepsComing) {
  // 600,000 bytes at 4,000 every 40 ms: six seconds or more of steady data.
  const std::string setup = SetupBytes(600000);
  Serve(setup, "\"trickle\": [4000, 0.04]");
  const auto cut = std::chrono::milliseconds(1000);
  std::chrono::steady_clock::duration took{};
  const Error e = CheckCancelledAfter(Trust(), home_.path(), pki_->ca, cut, took);
  ASSERT_TRUE(e) << "the download ran to its end";
  EXPECT_EQ(e.text(), text::kCheckCancelled);
  EXPECT_LT(took, cut + std::chrono::milliseconds(2500)) << "the cut was not honoured while data came";
  // What came before the cut is kept for the next check, and nothing else.
  const std::string part = "setup-" + Sha256HexOf(setup) + ".part";
  EXPECT_EQ(CacheEntries(), (std::vector<std::string>{part}));
  const std::string kept = ReadBytes(home_ / ("updates/" + part));
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), setup.size());
  EXPECT_TRUE(kept == setup.substr(0, kept.size()));
}

// The installed release that the delta tests start from: release 7, with a
// file in a folder, so that a link can stand on the way to it.
const std::vector<std::pair<std::string, std::string>> kBaseFiles = {
    {"README_PLAYER_RU.txt", "readme of release 7"},
    {"client/data/assets.pak", SetupBytes(150000)},
    {"launcher/PlayerLauncher.ps1", "Write-Output 'release 7'"},
};

// A release whose document offers, besides its own setup program, the delta
// setup program `delta` from base `from` under the base sequence
// `fromSequence`; the delta is served with the route options `deltaRoute`
// and named with digest `deltaSha` ("" = its own).
struct DeltaRelease {
  std::string setup = SetupBytes(90000);
  std::string delta = "MZ" + std::string(6000, 'd');
  std::string from;
  std::uint64_t fromSequence = 7;
  std::string deltaRoute;
  std::string deltaSha;
  std::string rollout;
};

class DeltaCheckTest : public CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    identity_ = InstallRelease(home_.path(), 7, kBaseFiles);
  }

  void ServeWithDelta(const DeltaRelease& r) {
    ReleaseSpec spec;
    spec.rollout = r.rollout;
    spec.url = server_->url("/files/VOLMAR-Setup.exe");
    spec.sha256 = Sha256HexOf(r.setup);
    spec.size = r.setup.size();
    spec.deltas = DeltasJson({{r.from.empty() ? identity_ : r.from, r.fromSequence, server_->url("/files/delta.exe"),
                               r.deltaSha.empty() ? Sha256HexOf(r.delta) : r.deltaSha, r.delta.size()}});
    lastEnvelope_ = SignedEnvelope(ReleaseJson(ReleaseMembers(spec), SetupMembers(spec)));
    const std::string envelope = server_->File("envelope.json", lastEnvelope_);
    const std::string setupFile = server_->File("setup.exe", r.setup);
    const std::string deltaFile = server_->File("delta.exe", r.delta);
    server_->SetRoutes("{\"/v1/launcher-updates/current\": {\"body_file\": " + Quote(envelope) +
                       "}, \"/files/VOLMAR-Setup.exe\": {\"body_file\": " + Quote(setupFile) +
                       "}, \"/files/delta.exe\": {\"body_file\": " + Quote(deltaFile) +
                       (r.deltaRoute.empty() ? "" : ", " + r.deltaRoute) + "}}");
  }

  // How often `path` was asked for since the log held `before`.
  int Asked(const std::string& before, const std::string& path) const {
    const std::string log = server_->Requests().substr(before.size());
    int n = 0;
    for (std::size_t at = log.find("\"path\": \"" + path + "\""); at != std::string::npos;
         at = log.find("\"path\": \"" + path + "\"", at + 1))
      ++n;
    return n;
  }

  std::string CachePath(const std::string& bytes) const {
    return home_ / ("updates/VOLMAR-Setup-" + Sha256HexOf(bytes) + ".exe");
  }
  std::string Record() const { return home_ / "updates/delta-spent.json"; }
  std::string RecordFor(const DeltaRelease& r, std::uint64_t sequence = 8) const {
    return "{\"sequence\": " + std::to_string(sequence) + ", \"sha256\": \"" + Sha256HexOf(r.setup) +
           "\", \"from\": \"" + identity_ + "\"}";
  }

  // The failure of one check ("no failure" when it succeeded).
  std::string FailedCheck() {
    SignedUpdate::Outcome outcome;
    UpdateCandidate candidate;
    const Error e = RunCheck(outcome, candidate);
    return e ? e.text() : "no failure";
  }

  // The candidate of one check that finds one.
  UpdateCandidate Found() {
    SignedUpdate::Outcome outcome = SignedUpdate::Outcome::Current;
    UpdateCandidate candidate;
    const Error e = RunCheck(outcome, candidate);
    EXPECT_FALSE(e) << e.text();
    EXPECT_EQ(outcome, SignedUpdate::Outcome::Candidate);
    return candidate;
  }

  // One check that finds a candidate: its file is the delta or the release's
  // own setup program, it stands for the release either way, and that file
  // was asked for (and the delta too when `deltaAsked`).
  void ExpectCandidate(const DeltaRelease& r, bool delta) { ExpectCandidate(r, delta, delta); }
  void ExpectCandidate(const DeltaRelease& r, bool delta, bool deltaAsked) {
    const std::string before = server_->Requests();
    const UpdateCandidate candidate = Found();
    const std::string& file = delta ? r.delta : r.setup;
    EXPECT_EQ(candidate.Path, CachePath(file));
    EXPECT_TRUE(ReadBytes(candidate.Path) == file);
    EXPECT_EQ(candidate.Release.Sha256, Sha256HexOf(r.setup));
    EXPECT_EQ(candidate.Release.Size, r.setup.size());
    EXPECT_EQ(candidate.DeltaFrom, delta ? identity_ : "");
    EXPECT_EQ(Asked(before, "/files/delta.exe"), deltaAsked ? 1 : 0);
    EXPECT_EQ(Asked(before, "/files/VOLMAR-Setup.exe"), delta ? 0 : 1);
  }

  std::string identity_;
};

// The delta is taken only when the document offers it from exactly the
// release that this installation runs, and every file of that release is as
// its manifest says; else the release's own setup program, and no failure.
TEST_F(DeltaCheckTest, TheDeltaIsTakenOnlyFromAnIntactInstallationOfItsBase) {
  using Damage = std::function<void(const std::string& home)>;
  struct Row {
    const char* name;
    Damage damage;
    std::string from;  // the offer's base; "" = the installed release
    std::uint64_t fromSequence;
    bool delta;
  };
  auto write = [](const char* path, std::string bytes) {
    return [path, bytes](const std::string& home) { WriteBytes(home + "/" + path, bytes); };
  };
  // The entry at `path` moved to `elsewhere` in the home, and a link to it in its place.
  auto behindLink = [](const char* path, const char* elsewhere) {
    return [path, elsewhere](const std::string& home) {
      fs::rename(home + "/" + path, home + "/" + elsewhere);
      fs::create_symlink(home + "/" + elsewhere, home + "/" + path);
    };
  };
  std::string changed = kBaseFiles[1].second;
  changed[70000] ^= 1;
  const std::vector<Row> rows = {
      {"intact", nullptr, "", 7, true},
      {"offered from another release", nullptr, std::string(64, 'c'), 7, false},
      {"offered from this identity under another sequence", nullptr, "", 6, false},
      {"a file changed, its size kept", write("app/client/data/assets.pak", changed), "", 7, false},
      {"a file grown", write("app/launcher/PlayerLauncher.ps1", "Write-Output 'release 7'\n"), "", 7, false},
      {"a file missing", [](const std::string& home) { fs::remove(home + "/app/README_PLAYER_RU.txt"); }, "", 7,
       false},
      {"a file a folder",
       [](const std::string& home) {
         fs::remove(home + "/app/README_PLAYER_RU.txt");
         fs::create_directory(home + "/app/README_PLAYER_RU.txt");
       },
       "", 7, false},
      {"a file a link to its own bytes", behindLink("app/README_PLAYER_RU.txt", "readme.txt"), "", 7, false},
      {"a folder on the way a link to its own files", behindLink("app/client", "client"), "", 7, false},
      {"the application folder a link to its own files", behindLink("app", "app-elsewhere"), "", 7, false},
      {"the installed manifest another release's", write("app/volmar-payload.json", "{\"sequence\": 7}"), "", 7,
       false},
      {"no active marker", [](const std::string& home) { fs::remove(home + "/active-app.json"); }, "", 7, false},
      {"a damaged active marker", write("active-app.json", "{\"sequence\": 7, \"payloadSha256\": "), "", 7, false},
      {"the active marker a link to a sound one", behindLink("active-app.json", "marker.json"), "", 7, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home_.path());
    fs::create_directory(home_.path());
    identity_ = InstallRelease(home_.path(), 7, kBaseFiles);
    if (row.damage) row.damage(home_.path());
    DeltaRelease r;
    r.from = row.from;
    r.fromSequence = row.fromSequence;
    ServeWithDelta(r);
    ExpectCandidate(r, row.delta);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Record()))) << "no delta was handed over";
  }
}

// A manifest may list only paths inside the application folder: a file
// outside it, with its right digest, proves nothing of the installation.
TEST_F(DeltaCheckTest, AManifestThatListsAFileOutsideTheApplicationFolderIsNoIntactBase) {
  std::vector<std::pair<std::string, std::string>> files = kBaseFiles;
  files.emplace_back("../outside.txt", "outside");
  identity_ = InstallRelease(home_.path(), 7, files);
  ASSERT_TRUE(fs::exists(home_ / "outside.txt"));
  DeltaRelease r;
  ServeWithDelta(r);
  ExpectCandidate(r, false);
}

// The record of a delta handed over decides between the delta and the
// release's own setup program; one that cannot be trusted is taken for a
// delta already handed over, and is replaced by one naming this release.
TEST_F(DeltaCheckTest, ADeltaHandedOverForThisReleaseAndBaseIsNotTakenAgain) {
  const DeltaRelease r;
  struct Row {
    const char* name;
    std::function<void(const std::string& record)> make;
    bool delta;
    bool replaced;  // the record names this release and base afterwards
  };
  auto content = [](std::string bytes) { return [bytes](const std::string& record) { WriteBytes(record, bytes); }; };
  std::string otherSha = RecordFor(r);
  otherSha.replace(otherSha.find(Sha256HexOf(r.setup)), 64, std::string(64, 'e'));
  std::string otherBase = RecordFor(r);
  otherBase.replace(otherBase.find(identity_), 64, std::string(64, 'e'));
  // Release 9's delta from this base was handed over (and failed: the base is
  // still installed); a document of release 8 comes again (a mirror behind,
  // a service put back from a copy).
  std::string laterRelease = RecordFor(r, 9);
  laterRelease.replace(laterRelease.find(Sha256HexOf(r.setup)), 64, std::string(64, 'e'));
  const std::vector<Row> rows = {
      {"none", nullptr, true, false},
      {"this release from this base", content(RecordFor(r)), false, true},
      {"an earlier release", content(RecordFor(r, 7)), true, false},
      {"this sequence with another setup program", content(otherSha), true, false},
      {"this release from another base", content(otherBase), true, false},
      {"a later release from this base", content(laterRelease), false, false},
      {"cut short", content(RecordFor(r).substr(0, 30)), false, true},
      {"a member more", content(RecordFor(r, 7).substr(0, RecordFor(r, 7).size() - 1) + ", \"note\": 1}"), false,
       true},
      {"the sequence a string", content("{\"sequence\": \"7\", \"sha256\": \"a\", \"from\": \"b\"}"), false, true},
      {"a link to an earlier release's",
       [&](const std::string& record) {
         WriteBytes(home_ / "elsewhere.json", RecordFor(r, 7));
         fs::create_symlink(home_ / "elsewhere.json", record);
       },
       false, true},
      {"a folder", [](const std::string& record) { fs::create_directories(record); }, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home_ / "updates");
    fs::remove(home_ / "elsewhere.json");
    fs::create_directories(home_ / "updates");
    if (row.make) row.make(Record());
    ServeWithDelta(r);
    ExpectCandidate(r, row.delta);
    if (row.replaced) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Record())));
      EXPECT_EQ(ReadBytes(Record()), RecordFor(r));
    }
    if (fs::exists(home_ / "elsewhere.json")) {
      EXPECT_EQ(ReadBytes(home_ / "elsewhere.json"), RecordFor(r, 7)) << "what a link pointed at is untouched";
    }
  }
}

// A delta that the service does not serve as the document names it gives way
// to the release's own setup program in the same check (the player gets the
// release now rather than after a failed check), and has had its chance: the
// next check takes the release's own program without asking for the delta.
// A service that asks to come back later leaves the delta for later.
TEST_F(DeltaCheckTest, ADeltaTheServiceDoesNotServeGivesWayToTheReleasesOwnSetupProgram) {
  struct Row {
    const char* name;
    std::string deltaRoute;
    std::string deltaSha;
    std::string delta;  // "" = a sound one
  };
  const std::vector<Row> rows = {
      {"another digest", "", std::string(64, '0'), ""},
      {"not a program", "", "", "ZZ" + std::string(6000, 'd')},
      {"another announced length", "\"length\": 6003", "", ""},
      {"status 404", "\"status\": 404", "", ""},
      {"status 410", "\"status\": 410", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home_ / "updates");
    DeltaRelease r;
    if (!row.delta.empty()) r.delta = row.delta;
    r.deltaRoute = row.deltaRoute;
    r.deltaSha = row.deltaSha;
    ServeWithDelta(r);
    ExpectCandidate(r, false, true);
    EXPECT_EQ(ReadBytes(Record()), RecordFor(r));
    // Nothing of the refused delta is kept.
    EXPECT_EQ(CacheEntries(), (std::vector<std::string>{"VOLMAR-Setup-" + Sha256HexOf(r.setup) + ".exe",
                                                         "delta-spent.json"}));
    // Now served soundly: the release's own program stays the candidate,
    // from the cache, and the delta is not asked for.
    r.delta = DeltaRelease{}.delta;
    r.deltaRoute.clear();
    r.deltaSha.clear();
    ServeWithDelta(r);
    const std::string again = server_->Requests();
    EXPECT_EQ(Found().Path, CachePath(r.setup));
    EXPECT_EQ(Asked(again, "/files/delta.exe"), 0);
    EXPECT_EQ(Asked(again, "/files/VOLMAR-Setup.exe"), 0);
  }

  // Busy for now: the check fails as any check does, and the delta comes
  // once the service serves it.
  for (const char* route : {"\"status\": 503, \"headers\": {\"Retry-After\": \"120\"}", "\"status\": 429",
                            "\"status\": 502"}) {
    SCOPED_TRACE(route);
    fs::remove_all(home_ / "updates");
    DeltaRelease r;
    r.deltaRoute = route;
    ServeWithDelta(r);
    EXPECT_EQ(FailedCheck(), text::kUpdateHttpStatus);
    EXPECT_FALSE(fs::exists(Record()));
    r.deltaRoute.clear();
    ServeWithDelta(r);
    ExpectCandidate(r, true);
  }
}

// A delta's download cut short is kept under the delta's digest, beside what
// the release's own program has kept, and the next check goes on from it.
TEST_F(DeltaCheckTest, ADeltaCutShortIsGoneOnWithInTheNextCheck) {
  DeltaRelease r;
  r.delta = "MZ" + SetupBytes(40000);
  r.deltaRoute = "\"truncate\": 15000";
  const fs::path updates = home_ / "updates";
  fs::create_directories(updates);
  const std::string ownPart = "setup-" + Sha256HexOf(r.setup) + ".part";
  const std::string deltaPart = "setup-" + Sha256HexOf(r.delta) + ".part";
  WriteBytes((updates / ownPart).string(), r.setup.substr(0, 1000));
  WriteBytes((updates / ("setup-" + std::string(64, 'e') + ".part")).string(), "an older release's");
  ServeWithDelta(r);
  EXPECT_EQ(FailedCheck(), text::kIncompleteSetup);
  EXPECT_EQ(CacheEntries(), (std::vector<std::string>{deltaPart, ownPart}));
  EXPECT_TRUE(ReadBytes((updates / deltaPart).string()) == r.delta.substr(0, 15000));

  r.deltaRoute = "\"ranges\": true";
  ServeWithDelta(r);
  const std::string before = server_->Requests();
  const UpdateCandidate candidate = Found();
  EXPECT_EQ(candidate.Path, CachePath(r.delta));
  EXPECT_TRUE(ReadBytes(candidate.Path) == r.delta);
  const std::string sent = server_->Requests().substr(before.size());
  EXPECT_NE(sent.find("\"range\": \"bytes=15000-\""), std::string::npos) << sent;
  EXPECT_EQ(Asked(before, "/files/VOLMAR-Setup.exe"), 0);
}

// The rollout rule, the deferral of a rolled-back release and check-now judge
// the release, whichever setup program carries it.
TEST_F(DeltaCheckTest, TheReleasesRulesDecideWhicheverProgramCarriesIt) {
  struct Row {
    const char* name;
    std::string rollout;
    bool checkNow;
    bool deferred;
    bool taken;
  };
  const std::vector<Row> rows = {
      {"offered to everyone", "", false, false, true},
      {"a share without this installation", R"({"percent": 42})", false, false, false},
      {"a share with it", R"({"percent": 43})", false, false, true},
      {"halted, check-now", R"({"percent": 0})", true, false, true},
      {"rolled back here", "", false, true, false},
      {"rolled back here, check-now", "", true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home_ / "updates");
    fs::create_directories(home_ / "updates");
    WriteBytes(home_ / "updates/rollout-number", "42");
    fs::remove(home_ / "launcher-update-failure.json");
    if (row.deferred) WriteBytes(home_ / "launcher-update-failure.json", R"({"sequence": 8})");
    DeltaRelease r;
    r.rollout = row.rollout;
    ServeWithDelta(r);
    const std::string before = server_->Requests();
    SignedUpdate::Outcome outcome = SignedUpdate::Outcome::Current;
    UpdateCandidate candidate;
    const Error e = CheckIn(home_.path(), row.checkNow, outcome, candidate);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(Asked(before, "/files/VOLMAR-Setup.exe"), 0);
    if (row.taken) {
      ASSERT_EQ(outcome, SignedUpdate::Outcome::Candidate);
      EXPECT_EQ(candidate.Path, CachePath(r.delta));
      EXPECT_EQ(candidate.CheckNow, row.checkNow);
      EXPECT_EQ(candidate.RolloutNumber, row.rollout.empty() || row.checkNow ? 0u : 42u);
      EXPECT_EQ(Asked(before, "/files/delta.exe"), 1);
    } else {
      EXPECT_EQ(outcome, SignedUpdate::Outcome::Current);
      EXPECT_EQ(Asked(before, "/files/delta.exe"), 0);
    }
  }
}

// What a sink is told and given, for the client's own tests.
class RecordingSink final : public platform::HttpSink {
 public:
  Error OnResponse(const platform::HttpResponse& response) override {
    ++responses;
    head = response;
    return {};
  }
  Error OnData(std::span<const std::uint8_t> data) override {
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  int responses = 0;
  platform::HttpResponse head;
  std::string body;
};

// TLS 1.2 and 1.3 are spoken, nothing older: a GET from servers that speak
// only one version each.
TEST_F(CheckTest, ServersOfTls12Or13AreUsedAndOlderOnesRefused) {
  struct Row {
    const char* tls;
    bool used;
  };
  const std::string body = SetupBytes(5000);
  for (const Row& row : {Row{"1.1", false}, Row{"1.2", true}, Row{"1.3", true}}) {
    SCOPED_TRACE(row.tls);
    Server server(*pki_, row.tls);
    ASSERT_NE(server.port(), 0);
    if (!row.used) {
      // The server does speak its version: the refusal is the client's.
      launcher::Run("openssl s_client -brief -connect 127.0.0.1:" + std::to_string(server.port()) +
          " -tls1_1 -cipher DEFAULT:@SECLEVEL=0 </dev/null");
    }
    server.SetRoutes("{\"/resource\": {\"body_file\": " + Quote(server.File("resource.bin", body)) + "}}");
    RecordingSink sink;
    const Error e =
        platform::MakeCurlHttpsClient(pki_->ca)->Get({server.url("/resource")}, platform::CancelToken{}, sink);
    if (row.used) {
      ASSERT_FALSE(e) << e.text();
      EXPECT_EQ(sink.head.status, 200);
      EXPECT_EQ(sink.body, body);
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find("HTTPS request failed"), std::string::npos) << e.text();
    EXPECT_EQ(sink.responses, 0);
    EXPECT_EQ(server.Requests(), "") << "no request may pass the handshake";
  }
}

// The head of the final response as libcurl delivers it: a range request
// resumed with Range and If-Range, and the fields that resuming and backing
// off need.
TEST_F(CheckTest, RangeRequestsAndTheResponseHead) {
  const std::string file = server_->File("resource.bin", SetupBytes(50000));
  const std::string bytes = ReadBytes(file);
  const std::string modified = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string common = "\"body_file\": " + Quote(file) +
                             ", \"ranges\": true, \"headers\": {\"ETag\": \"\\\"v1\\\"\", \"Last-Modified\": " +
                             Quote(modified) + "}";
  struct Row {
    const char* name;
    std::string route;  // the members of the route object
    std::optional<std::uint64_t> rangeFrom;
    std::string ifRange;
    int status;
    std::optional<platform::ContentRange> range;
    std::uint64_t from;  // where the body starts in the file
    std::optional<std::uint64_t> retryAfter;
  };
  const std::uint64_t n = bytes.size();
  const std::vector<Row> rows = {
      {"whole", common, std::nullopt, "", 200, std::nullopt, 0, std::nullopt},
      {"resumed", common, 1000, "", 206, platform::ContentRange{1000, n - 1, n}, 1000, std::nullopt},
      {"resumed if unchanged", common, 1000, "\"v1\"", 206, platform::ContentRange{1000, n - 1, n}, 1000,
       std::nullopt},
      {"changed: whole again", common, 1000, "\"v0\"", 200, std::nullopt, 0, std::nullopt},
      {"resumed at the last byte", common, n - 1, "", 206, platform::ContentRange{n - 1, n - 1, n}, n - 1,
       std::nullopt},
      {"past the end", common, n, "", 416, std::nullopt, n, std::nullopt},
      {"after an interim answer", common + ", \"interim\": true", std::nullopt, "", 200, std::nullopt, 0,
       std::nullopt},
      {"busy for a while", "\"status\": 503, \"headers\": {\"Retry-After\": \"120\"}", std::nullopt, "", 503,
       std::nullopt, n, 120},
      // Counted from the server's Date, which lies decades back: from the
      // local clock the time would be long past.
      {"busy until a time",
       "\"status\": 503, \"date\": " + Quote(modified) +
           ", \"headers\": {\"Retry-After\": \"Sun, 06 Nov 1994 08:59:37 GMT\"}",
       std::nullopt, "", 503, std::nullopt, n, 600},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_->SetRoutes("{\"/resource\": {" + row.route + "}}");
    platform::HttpRequest request{server_->url("/resource")};
    request.rangeFrom = row.rangeFrom;
    request.ifRange = row.ifRange;
    RecordingSink sink;
    const std::string before = server_->Requests();
    const Error e = platform::MakeCurlHttpsClient(pki_->ca)->Get(request, platform::CancelToken{}, sink);
    ASSERT_FALSE(e) << e.text();
    ASSERT_EQ(sink.responses, 1);
    EXPECT_EQ(sink.head.status, row.status);
    EXPECT_EQ(sink.head.contentRange, row.range);
    EXPECT_EQ(sink.body, bytes.substr(row.from));
    EXPECT_EQ(sink.head.contentLength, row.status == 503 ? 0 : n - row.from);
    EXPECT_EQ(sink.head.retryAfterSeconds, row.retryAfter);
    if (row.status != 503) {
      EXPECT_EQ(sink.head.etag, "\"v1\"");
      EXPECT_EQ(sink.head.lastModified, modified);
    }
    const std::string sent = server_->Requests().substr(before.size());
    const std::string range = row.rangeFrom ? "\"bytes=" + std::to_string(*row.rangeFrom) + "-\"" : "null";
    EXPECT_NE(sent.find("\"range\": " + range), std::string::npos) << sent;
    const std::string ifRange = row.ifRange.empty() ? "null" : Quote(row.ifRange);
    EXPECT_NE(sent.find("\"if_range\": " + ifRange), std::string::npos) << sent;
  }

  // A value that would add a line to the request is not sent at all.
  for (const char* ifRange : {"\"v1\"\r\nX-Injected: 1", "\"v1\"\n", "\"v\x01\""}) {
    platform::HttpRequest request{server_->url("/resource")};
    request.rangeFrom = 1000;
    request.ifRange = ifRange;
    RecordingSink sink;
    const std::string before = server_->Requests();
    const Error e = platform::MakeCurlHttpsClient(pki_->ca)->Get(request, platform::CancelToken{}, sink);
    EXPECT_EQ(e.text(), platform::kUnsendableIfRange);
    EXPECT_EQ(sink.responses, 0);
    EXPECT_EQ(server_->Requests(), before);
  }
}

}  // namespace
}  // namespace volmar::launcher

namespace volmar::launcher {
namespace {

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A sink that fails as an allocation does, at its head or in its body.
class ThrowingSink final : public platform::HttpSink {
 public:
  explicit ThrowingSink(bool atHead) : atHead_(atHead) {}
  Error OnResponse(const platform::HttpResponse&) override {
    if (atHead_) throw std::bad_alloc();
    return {};
  }
  Error OnData(std::span<const std::uint8_t>) override { throw std::bad_alloc(); }

 private:
  bool atHead_;
};

// An exception of the sink (out of memory on the monitor thread) reaches the
// caller as it was thrown, and the transfer it broke off is ended all the
// same: no connection to the service stays open behind it, however often
// it happens.
TEST_F(CheckTest, AnExceptionOfTheSinkLeavesNoTransferBehind) {
  const std::string file = server_->File("large.bin", SetupBytes(400000));
  server_->SetRoutes("{\"/large\": {\"body_file\": " + Quote(file) + "}}");
  for (const bool atHead : {true, false}) {
    SCOPED_TRACE(atHead ? "at the head" : "in the body");
    const auto client = platform::MakeCurlHttpsClient(pki_->ca);
    const std::size_t before = OpenDescriptors();
    for (int i = 0; i < 3; ++i) {
      ThrowingSink sink(atHead);
      EXPECT_THROW((void)client->Get(platform::HttpRequest{server_->url("/large")}, platform::CancelToken{}, sink),
                   std::bad_alloc);
    }
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

std::string HttpDate(std::int64_t unixSeconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[64] = {};
  std::strftime(text, sizeof text, format, &parts);
  return text;
}
constexpr char kImfFixdate[] = "%a, %d %b %Y %H:%M:%S GMT";
constexpr char kAsctime[] = "%a %b %e %H:%M:%S %Y";

// A player whose clock runs two months ahead still takes the next release: the
// document's expiry (an hour from now) is judged by the Date of the service's
// answer, as libcurl brings it, unless there is none to believe.
TEST_F(CheckTest, ExpiryIsJudgedByTheServicesDate) {
  constexpr std::int64_t kDay = 86400;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  struct Row {
    const char* name;
    std::string date;          // the Date of the document's answer
    std::int64_t builtAt;      // when the launcher was built
    std::int64_t localOffset;  // how far the player's clock is off
    const char* expected;      // "" for a candidate
  };
  const std::vector<Row> rows = {
      {"the service's date, local clock 60 days ahead", HttpDate(now, kImfFixdate), now - 30 * kDay, 60 * kDay, ""},
      {"the obsolete asctime form", HttpDate(now, kAsctime), now - 30 * kDay, 60 * kDay, ""},
      {"the service's date, local clock 60 days behind", HttpDate(now, kImfFixdate), now - 30 * kDay, -60 * kDay,
       ""},
      {"a malformed date", "soon", now - 30 * kDay, 60 * kDay, text::kReleasePolicyRejected},
      {"a date before the build", HttpDate(now, kImfFixdate), now + kDay, 60 * kDay, text::kReleasePolicyRejected},
      {"a service's clock far ahead", HttpDate(now + 60 * kDay, kImfFixdate), now - 30 * kDay, 0,
       text::kReleasePolicyRejected},
  };
  const std::string setup = SetupBytes(5000);
  Serve(setup);
  const std::string envelope = server_->File("envelope.json", lastEnvelope_);
  const std::string setupFile = server_->File("setup.exe", setup);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_->SetRoutes("{\"/v1/launcher-updates/current\": {\"body_file\": " + Quote(envelope) +
                       ", \"date\": " + Quote(row.date) + "}, \"/files/VOLMAR-Setup.exe\": {\"body_file\": " +
                       Quote(setupFile) + "}}");
    TempDir home;
    UpdateTrust trust = Trust();
    trust.BuiltAt = row.builtAt;
    SignedUpdate update(trust, home.path(), platform::MakeCurlHttpsClient(pki_->ca),
                        [&row] { return static_cast<std::int64_t>(std::time(nullptr)) + row.localOffset; });
    SignedUpdate::Outcome outcome = SignedUpdate::Outcome::Current;
    UpdateCandidate candidate;
    const Error e = update.Check(platform::CancelToken{}, false, outcome, candidate);
    EXPECT_EQ(e.text(), row.expected);
    if (!e) {
      EXPECT_EQ(outcome, SignedUpdate::Outcome::Candidate);
      EXPECT_EQ(ReadBytes(candidate.Path), setup);
      EXPECT_EQ(candidate.Release.Sequence, 8u);
    }
  }
}

}  // namespace
}  // namespace volmar::launcher
