// The installation's rollout number: drawn once, kept in the update cache, and
// drawn again when its file is missing, unreadable, malformed or a link.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "native-launcher/rollout.h"
#include "test_support.h"

namespace volmar::launcher {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::uint32_t Load(const std::string& folder) {
  std::uint32_t number = 1000;
  const Error e = LoadRolloutNumber(folder, number);
  EXPECT_FALSE(e) << e.text();
  return number;
}

// What the file says, when it says a number the way it is written.
std::uint32_t Kept(const std::string& folder) {
  std::uint32_t number = 1000;
  EXPECT_TRUE(ParseRolloutNumber(ReadBytes(folder + "/" + kRolloutNumberFile), number));
  return number;
}

TEST(RolloutNumber, DrawnOnceAndKeptAcrossRuns) {
  TempDir cache;
  const std::uint32_t first = Load(cache.path());
  EXPECT_LT(first, 100u);
  EXPECT_EQ(Kept(cache.path()), first);
  for (int run = 0; run < 5; ++run) EXPECT_EQ(Load(cache.path()), first);
  // Nothing else is left in the folder (no temporary file of the write).
  EXPECT_EQ(std::distance(fs::directory_iterator(cache.path()), fs::directory_iterator()), 1);
}

TEST(RolloutNumber, AWrittenNumberIsTakenAsItIs) {
  TempDir cache;
  for (const std::string kept : {"0", "7", "42", "99"}) {
    WriteBytes(cache / kRolloutNumberFile, kept);
    EXPECT_EQ(Load(cache.path()), static_cast<std::uint32_t>(std::stoul(kept)));
    EXPECT_EQ(ReadBytes(cache / kRolloutNumberFile), kept) << "a sound file is not rewritten";
  }
}

TEST(RolloutNumber, AnUnusableFileIsReplacedByANewNumber) {
  const std::vector<std::pair<const char*, std::string>> contents = {
      {"empty", ""},
      {"100", "100"},
      {"negative", "-1"},
      {"letters", "ab"},
      {"trailing line break", "5\n"},
      {"leading blank", " 5"},
      {"three digits", "007"},
      {"too long to be read", std::string(64, '1')},
      {"NUL", std::string("4\0", 2)},
  };
  for (const auto& [name, content] : contents) {
    SCOPED_TRACE(name);
    TempDir cache;
    WriteBytes(cache / kRolloutNumberFile, content);
    const std::uint32_t number = Load(cache.path());
    EXPECT_LT(number, 100u);
    EXPECT_EQ(Kept(cache.path()), number);
    EXPECT_EQ(Load(cache.path()), number);
  }
}

TEST(RolloutNumber, ALinkIsNeitherFollowedNorWrittenThrough) {
  TempDir cache, elsewhere;
  const std::string target = elsewhere / "number";
  WriteBytes(target, "3");
  fs::create_symlink(target, cache / kRolloutNumberFile);
  const std::uint32_t number = Load(cache.path());
  EXPECT_LT(number, 100u);
  EXPECT_EQ(ReadBytes(target), "3") << "the link's target is untouched";
  EXPECT_FALSE(fs::is_symlink(cache / kRolloutNumberFile)) << "the link itself is replaced";
  EXPECT_EQ(Kept(cache.path()), number);
}

TEST(RolloutNumber, ANumberThatCannotBeKeptIsAnError) {
  // A folder in the file's place: a number drawn now would be drawn anew at
  // every check, so there is none.
  TempDir cache;
  fs::create_directory(cache / kRolloutNumberFile);
  std::uint32_t number = 0;
  EXPECT_TRUE(LoadRolloutNumber(cache.path(), number));
  EXPECT_TRUE(fs::is_directory(cache / kRolloutNumberFile));
}

// Six launchers load the number from `cache` at the same moment;
// each must judge by the number that the file then holds, and nothing but the
// file may be left beside it.
void ExpectLaunchersAtOnceAgree(const TempDir& cache) {
  constexpr int kLaunchers = 6;
  std::vector<std::uint32_t> numbers(kLaunchers, 1000);
  std::vector<Error> errors(kLaunchers);
  std::atomic<int> ready{0};
  std::vector<std::thread> launchers;
  for (int i = 0; i < kLaunchers; ++i) {
    launchers.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kLaunchers) std::this_thread::yield();
      errors[i] = LoadRolloutNumber(cache.path(), numbers[i]);
    });
  }
  for (std::thread& t : launchers) t.join();
  const std::uint32_t kept = Kept(cache.path());
  for (int i = 0; i < kLaunchers; ++i) {
    EXPECT_FALSE(errors[i]) << errors[i].text();
    EXPECT_EQ(numbers[i], kept) << "launcher " << i;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(cache.path()), fs::directory_iterator()), 1);
}

TEST(RolloutNumber, LaunchersDrawingAtOnceAllTakeTheNumberThatIsKept) {
  // A second launcher started beside the first runs its own check until it
  // finds the first one's window: both may find no number at once. The number
  // that one of them keeps is the number that every one of them judges by.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    TempDir cache;
    ExpectLaunchersAtOnceAgree(cache);
    if (HasFailure()) break;
  }
}

TEST(RolloutNumber, LaunchersFindingAnUnusableFileAtOnceAllTakeTheNumberThatIsKept) {
  // Each of them finds the file unusable; whichever puts the first number in
  // its place, every one of them judges by what the file then holds.
  for (const std::string unusable : {"x", "", "100"}) {
    for (int round = 0; round < 70; ++round) {
      SCOPED_TRACE("\"" + unusable + "\", round " + std::to_string(round));
      TempDir cache;
      WriteBytes(cache / kRolloutNumberFile, unusable);
      // Whatever was moved aside goes with it.
      ExpectLaunchersAtOnceAgree(cache);
      if (HasFailure()) return;
    }
  }
}

TEST(RolloutNumber, DrawsSpreadOverTheWholeRange) {
  // 400 fresh installations: every tenth of the range is hit (some tenth is
  // missed with a chance of at most 10 * 0.9^400, below 10^-17).
  std::set<std::uint32_t> tenths;
  for (int i = 0; i < 400; ++i) {
    TempDir cache;
    const std::uint32_t n = Load(cache.path());
    ASSERT_LT(n, 100u);
    tenths.insert(n / 10);
  }
  EXPECT_EQ(tenths.size(), 10u);
}

}  // namespace
}  // namespace volmar::launcher
