// The installed-files check and the setup program's file check.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>

#include "native-launcher/boxes.h"
#include "native-launcher/integrity.h"
#include "native-launcher/launcher.h"
#include "native-launcher/messages.h"
#include "native-launcher/signed_update.h"
#include "native-launcher/ui.h"
#include "test_support.h"

namespace volmar::launcher {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class IntegrityTest : public ::testing::Test {
 protected:
  // SetUp writes two files and lists their digests, so each test starts from an installation that
  // matches its list. list_ is filled last because its entries are made from the c_str() pointers
  // of the two digest strings; whoever changes a digest must rebuild the list too.
  void SetUp() override {
    // The digest covers raw bytes, so the byte order mark and the CRLF count. The same literal has
    // to appear here and in the Sha256HexOf call below.
    WriteBytes(app_ / "launcher/PlayerLauncher.ps1", "\xEF\xBB\xBFWrite-Host 1\r\n");
    WriteBytes(app_ / "MOD_LOCK.json", "{}");
    shaScript_ = Sha256HexOf("\xEF\xBB\xBFWrite-Host 1\r\n");
    shaLock_ = Sha256HexOf("{}");
    list_ = {{"launcher/PlayerLauncher.ps1", shaScript_.c_str()}, {"MOD_LOCK.json", shaLock_.c_str()}};
  }
  TempDir app_;
  std::string shaScript_, shaLock_;
  std::vector<IntegrityEntry> list_;
};

TEST_F(IntegrityTest, IntactFilesPass) { EXPECT_FALSE(CheckInstalledFiles(app_.path(), list_)); }

TEST_F(IntegrityTest, RefusesChangedMissingAndLinkedFiles) {
  struct Row {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  // "{ }" is the same JSON as "{}" but has other bytes, so it shows that content is compared by
  // digest and not by meaning.
  const std::vector<Row> rows = {
      {"changed", [](const std::string& p) { WriteBytes(p, "{ }"); }},
      {"missing", [](const std::string& p) { fs::remove(p); }},
      {"link to an identical file", [](const std::string& p) {
         // The link leads to the exact bytes the list expects. A check that merely read through it
         // would pass, so the refusal has to come from looking at the entry itself.
         WriteBytes(p + ".real", "{}");
         fs::remove(p);
         fs::create_symlink(p + ".real", p);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one fixture object, so the files are written afresh before each damage;
    // otherwise a row would start from what the previous one left.
    SetUp();
    const std::string target = app_ / "MOD_LOCK.json";
    // Removing a path that does not exist just returns false, so this is harmless for rows that
    // never made the extra file.
    fs::remove(target + ".real");
    row.damage(target);
    const Error e = CheckInstalledFiles(app_.path(), list_);
    ASSERT_TRUE(e);
    // The message is the fixed text followed by the full path of the damaged file, which shows
    // that the right entry was blamed and not the intact script.
    EXPECT_EQ(e.text(), std::string(text::kIntegrityCheckFailed) + target);
  }
}

TEST(InstalledList, ComesFromThePayloadTree) {
  const auto list = InstalledFileList();
  ASSERT_FALSE(list.empty());
  bool hasScript = false;
  for (const IntegrityEntry& e : list) {
    const std::string path = e.path;
    EXPECT_NE(path, "launcher/VOLMAR-Launcher.exe");
    EXPECT_NE(path, "volmar-payload.json");
    EXPECT_FALSE(path.starts_with("installer/notices/") && path.ends_with(".zip")) << path;
    // A SHA-256 digest has 32 bytes, hence 64 hex digits.
    EXPECT_EQ(std::string(e.sha256).size(), 64u);
    hasScript = hasScript || path == "launcher/PlayerLauncher.ps1";
  }
  EXPECT_TRUE(hasScript);
}

TEST(ValidateFileTest, EveryRuleOfTheFileCheck) {
  TempDir dir;
  const std::string good = "MZ" + std::string(98, '\x90');
  // Size and digest are both taken from the 100 good bytes, so each row below departs from the
  // release only by what it does to the file.
  UpdateManifest release{"0.2.0", 8, "https://x.test/s.exe", Sha256HexOf(good), good.size(), kRolloutEveryone, {}};
  struct Row {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* expected;  // nullptr: passes
  };
  // The expected texts also fix the order of the checks. The 99-byte file has lost its "M" as
  // well, yet is reported as an invalid file, so size comes before the MZ mark. The "ZM" file has
  // the right size but a wrong digest too, and is reported as not a PE, so the mark comes before
  // the digest.
  const std::vector<Row> rows = {
      {"proven", [&](const std::string& p) { WriteBytes(p, good); }, nullptr},
      {"missing", [](const std::string&) {}, text::kInvalidSetupFile},
      {"one byte short", [&](const std::string& p) { WriteBytes(p, good.substr(1)); }, text::kInvalidSetupFile},
      {"one byte long", [&](const std::string& p) { WriteBytes(p, good + "x"); }, text::kInvalidSetupFile},
      {"a link to the right bytes", [&](const std::string& p) {
         WriteBytes(p + ".target", good);
         fs::create_symlink(p + ".target", p);
       }, text::kInvalidSetupFile},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, text::kInvalidSetupFile},
      {"no MZ", [&](const std::string& p) { WriteBytes(p, "ZM" + good.substr(2)); }, text::kSetupIsNotPe},
      {"other digest", [&](const std::string& p) { WriteBytes(p, "MZ" + std::string(98, '\x91')); },
       text::kSetupChecksumMismatch},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row gets a path of its own, case0.exe, case1.exe and so on, so no link, folder or file
    // of an earlier row is in the way.
    const std::string path = dir / ("case" + std::to_string(n++) + ".exe");
    row.make(path);
    const Error e = ValidateFile(path, release);
    if (row.expected == nullptr) {
      EXPECT_FALSE(e) << e.text();
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.text(), row.expected);
    }
  }
}

TEST(LauncherPathsTest, HomeComesFromTheExecutablesPlace) {
  // Dropping the last two parts of the path gives app, dropping three gives home.
  const LauncherPaths p = PathsFromExecutable("/home/u/VOLMAR-Tervane/app/launcher/VOLMAR-Launcher");
  EXPECT_EQ(p.app, "/home/u/VOLMAR-Tervane/app");
  EXPECT_EQ(p.home, "/home/u/VOLMAR-Tervane");
}

TEST(HealthNonce, OnlyThirtyTwoLowercaseHexDigits) {
  EXPECT_TRUE(IsHealthNonce("0123456789abcdef0123456789abcdef"));
  // The uppercase sample has the right length and fails by its letters alone; the next two have 31
  // and 33 digits and fail by length alone.
  for (const char* bad : {"", "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdef0", "{0123456789abcdef0123456789abcde}",
                          "01234567-89ab-cdef-0123-456789abcdef"}) {
    EXPECT_FALSE(IsHealthNonce(bad)) << bad;
  }
}

TEST(InstalledVersion, ReadFromTheInstalledManifest) {
  TempDir app;
  // The second argument is the fallback: it comes back when the manifest is absent and, at the
  // end, when its JSON is cut off.
  EXPECT_EQ(InstalledLauncherVersion(app.path(), "0.1.0"), "0.1.0");
  WriteBytes(app / "volmar-payload.json", "{\"schema\":1,\"launcherVersion\":\"0.4.2\",\"files\":{}}");
  EXPECT_EQ(InstalledLauncherVersion(app.path(), "0.1.0"), "0.4.2");
  WriteBytes(app / "volmar-payload.json", "{\"launcherVersion\":");
  EXPECT_EQ(InstalledLauncherVersion(app.path(), "0.1.0"), "0.1.0");
}

TEST(FailureReport, AppendsOneLineToTheHostLog) {
  TempDir home;
  ::setenv("VOLMAR_UPDATE_HEALTH", "x", 1);  // no box in a test
  // "x" is no valid nonce and is still returned, so taking the variable does not check its form.
  ASSERT_EQ(TakeHealthVariable(), "x");
  ReportFailure(home.path(), "UpdateError", Error::make(text::kReleasePolicyRejected));
  ReportFailure(home.path(), "IntegrityError", Error::make("second"));
  const std::string log = ReadBytes(home / "logs/launcher-host.log");
  // regex_match must cover the whole file, so the log holds exactly these two lines in call order,
  // each with seven fractional digits and a CRLF. The second report must therefore append and not
  // overwrite.
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z UpdateError: Release policy rejected\r\n)"
                        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z IntegrityError: second\r\n)");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
}

// The health variable is read once and leaves the environment, so that a setup
// program started later does not inherit it; boxes stay silent until the proof
// is written, then show again.
TEST(HealthVariable, TakenOnceAndBoxesReturnAfterTheProof) {
  TempDir home;
  const std::string box =
      std::string("[message box, style 16] ") + text::kFailureBoxCaption + "\n" + text::kFailureBoxText + "\n";
  // Captures stderr around a single report, so the result is either empty or exactly one box. The
  // box shows fixed text; the error's own "x" does not appear in it.
  auto reportedBox = [&] {
    ::testing::internal::CaptureStderr();
    ReportFailure(home.path(), "StartError", Error::make("x"));
    return ::testing::internal::GetCapturedStderr();
  };
  ::setenv("VOLMAR_UPDATE_HEALTH", "0123456789abcdef0123456789abcdef", 1);
  EXPECT_EQ(TakeHealthVariable(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(::getenv("VOLMAR_UPDATE_HEALTH"), nullptr);
  EXPECT_FALSE(BoxesAllowed());
  EXPECT_EQ(reportedBox(), "");
  // A second read finds nothing and does not lift the silence by itself.
  EXPECT_EQ(TakeHealthVariable(), std::nullopt);
  EXPECT_EQ(reportedBox(), "");
  AllowBoxes();
  EXPECT_EQ(reportedBox(), box);
}

// A scanner that holds a fresh file makes the first attempts fail; the retry
// outlasts it with growing pauses, gives up once the budget is spent, and does
// not retry what no scanner causes.
TEST(RetryTransient, RetriesOnlyTransientErrorsWithinTheBudget) {
  using std::chrono::milliseconds;
  // The predicate passed below decides what is transient, so here only kSharing is retried.
  constexpr std::uint32_t kSharing = 32, kNotFound = 2;
  struct Case {
    const char* name;
    int failures;  // attempts that fail before one succeeds (-1: all fail)
    std::uint32_t code;
    int attempts;
    std::vector<long> pauses;
    bool ok;
  };
  // Pauses double from 10 and are capped at 500, where 640 would follow 320. Six growing pauses
  // make 630, eight capped ones 4000, together 4630. Fourteen pauses lie between fifteen attempts.
  const std::vector<long> all = {10, 20, 40, 80, 160, 320, 500, 500, 500, 500, 500, 500, 500, 500};
  const Case cases[] = {
      {"at once", 0, kSharing, 1, {}, true},
      {"after three", 3, kSharing, 4, {10, 20, 40}, true},
      {"at the last attempt", 14, kSharing, 15, all, true},
      {"never", -1, kSharing, 15, all, false},
      {"not transient", -1, kNotFound, 1, {}, false},
  };
  for (const Case& c : cases) {
    int attempts = 0;
    std::vector<long> pauses;
    // The pause is a callback that only records its length, so the test checks the timing without
    // waiting.
    const Error e = platform::RetryTransient(
        [&]() -> Error {
          ++attempts;
          // With failures = 3, attempts 1 to 3 return an error and attempt 4 returns an empty one,
          // which counts as success.
          if (c.failures < 0 || attempts <= c.failures) return Error::make("held", c.code);
          return {};
        },
        [&](std::uint32_t code) { return code == kSharing; },
        [&](milliseconds d) { pauses.push_back(static_cast<long>(d.count())); });
    EXPECT_EQ(attempts, c.attempts) << c.name;
    EXPECT_EQ(pauses, c.pauses) << c.name;
    EXPECT_EQ(!e, c.ok) << c.name;
    if (e) {
      EXPECT_EQ(e.systemCode(), c.code) << c.name;
    }
  }
  long total = 0;
  for (long p : all) total += p;
  EXPECT_LE(total, platform::kRetryBudget.count());
  // One more longest pause would exceed the budget, so the retry stopped because of the budget and
  // not early. With a 500 ms cap this holds for budgets from 4630 to 5129 ms.
  EXPECT_GT(total + platform::kRetryLongestPause.count(), platform::kRetryBudget.count());
}

// A reader sees the old or the new content; a failed replacement leaves the old
// content and no temporary file behind.
TEST(AtomicWrite, ReplacesWholeOrLeavesNothingBehind) {
  TempDir dir;
  const std::string file = dir / "checked";
  WriteBytes(file, "old content");
  ASSERT_FALSE(platform::WriteFileAtomic(file, "new"));
  EXPECT_EQ(ReadBytes(file), "new");

  const std::string taken = dir / "taken";
  fs::create_directory(taken);
  // The folder is given content so that the test can show it survived the refused write.
  WriteBytes(taken + "/inside", "x");
  EXPECT_TRUE(platform::WriteFileAtomic(taken, "new"));  // a folder is never replaced
  EXPECT_EQ(ReadBytes(taken + "/inside"), "x");

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before the comparison. The
  // exact list would expose a temporary file left by either write.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"checked", "taken"}));
}

// A held entry is moved only while its name still holds it: a file that
// another process put in its place after it was moved away stays.
TEST(HeldEntry, MovesOnlyTheEntryThatWasOpened) {
  TempDir dir;
  const std::string path = dir / "number";
  WriteBytes(path, "x");
  platform::HeldEntry entry;
  // Starts as true so that the check after Open proves that Open itself cleared it.
  bool missing = true;
  ASSERT_FALSE(entry.Open(path, missing));
  ASSERT_FALSE(missing);
  EXPECT_EQ(entry.Kind(), platform::EntryKind::File);
  std::string content;
  ASSERT_FALSE(entry.Read(16, content));
  EXPECT_EQ(content, "x");
  // The entry is still held while its file gets another name and a new file takes the old one.
  // MoveTo may then fail or move the held file; its result is ignored, and what counts is that
  // "42" stays and does not land in "aside".
  fs::rename(path, dir / "moved-by-another");
  WriteBytes(path, "42");
  (void)entry.MoveTo(dir / "aside");
  EXPECT_EQ(ReadBytes(path), "42");
  EXPECT_NE(ReadBytes(dir / "aside"), "42");
  entry.Close();

  // Still in its place: moved, and what it held goes with it.
  ASSERT_FALSE(entry.Open(path, missing));
  ASSERT_FALSE(entry.MoveTo(dir / "aside-2"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(ReadBytes(dir / "aside-2"), "42");
  entry.Close();

  // A link is held and moved itself, never what it points at.
  fs::create_symlink(dir / "aside-2", path);
  ASSERT_FALSE(entry.Open(path, missing));
  EXPECT_EQ(entry.Kind(), platform::EntryKind::ReparsePoint);
  // Reading a held link is an error; the content of its target is not returned.
  EXPECT_TRUE(entry.Read(16, content));
  ASSERT_FALSE(entry.MoveTo(dir / "link-aside"));
  EXPECT_TRUE(fs::is_symlink(dir / "link-aside"));
  EXPECT_EQ(ReadBytes(dir / "aside-2"), "42");
  entry.Close();

  // The link was moved away, so the name is free. Absence is reported through the flag, not as an
  // error, so callers must look at both.
  ASSERT_FALSE(entry.Open(path, missing));
  EXPECT_TRUE(missing);
}

}  // namespace
}  // namespace volmar::launcher
