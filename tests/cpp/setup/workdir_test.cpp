// The work directory: a fresh name in the temporary folder, a new number while
// the name is taken, and the cause unchanged on any other failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "cmd/setup/workdir.h"
#include "internal/platform/syserror.h"

namespace volmar::setup {
namespace {

namespace fs = std::filesystem;

// Each test gets an empty temporary folder and calls CreateWorkDir, which names the directory
// "volmar-installer-" plus a drawn 32-bit number. The scripted sources replace chance with fixed
// numbers and count in draws how often they were asked, which tells a retry from an immediate
// stop. The folder name holds only the process id, so tests of one process share it and SetUp
// clears it first. GoogleTest builds a new fixture for each test, so draws starts at 0.
class WorkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    temp = fs::temp_directory_path() / ("volmar-workdir-test-" + std::to_string(getpid()));
    fs::remove_all(temp);
    fs::create_directories(temp);
  }
  void TearDown() override { fs::remove_all(temp); }

  // Hands out the given numbers in turn, the last one for ever; counts the draws.
  RandomSource Numbers(std::vector<std::uint32_t> numbers) {
    return [this, numbers](std::uint32_t& out) {
      // The list needs at least one number. With {5, 6, 5, 9} the draws give 5, 6, 5, 9, 9 and so
      // on, as the index stops at 3.
      out = numbers[std::min(draws, numbers.size() - 1)];
      ++draws;
      return Error{};
    };
  }

  fs::path temp;
  std::size_t draws = 0;
};

TEST_F(WorkDir, CreatesAnOwnerOnlyDirectoryNamedByTheNumber) {
  std::string dir;
  // The largest 32-bit value must come out unsigned, not as -1.
  ASSERT_FALSE(CreateWorkDir(temp.string(), dir, Numbers({4294967295u})).failed());
  EXPECT_EQ(dir, (temp / "volmar-installer-4294967295").string());
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(WorkDir, NoLeadingZeros) {
  std::string dir;
  ASSERT_FALSE(CreateWorkDir(temp.string(), dir, Numbers({0})).failed());
  EXPECT_EQ(fs::path(dir).filename(), "volmar-installer-0");
  // The count is already 1 here, but the index stops at 0 in a list of one, so the new source
  // still gives 7.
  ASSERT_FALSE(CreateWorkDir(temp.string(), dir, Numbers({7})).failed());
  EXPECT_EQ(fs::path(dir).filename(), "volmar-installer-7");
}

TEST_F(WorkDir, TakenNamesAreSkipped) {
  fs::create_directory(temp / "volmar-installer-5");
  std::ofstream(temp / "volmar-installer-6") << "a file takes the name too";
  std::string dir;
  // 5 is taken by a directory, 6 by a file, and the repeated 5 costs another attempt, so 9 is
  // reached on the fourth draw.
  ASSERT_FALSE(CreateWorkDir(temp.string(), dir, Numbers({5, 6, 5, 9})).failed());
  EXPECT_EQ(fs::path(dir).filename(), "volmar-installer-9");
  EXPECT_EQ(draws, 4u);
}

TEST_F(WorkDir, GivesUpAfterTenThousandAttempts) {
  fs::create_directory(temp / "volmar-installer-5");
  std::string dir;
  // The source gives 5 each time, so no attempt can succeed. The error is that of the taken name,
  // and dir stays empty.
  Error e = CreateWorkDir(temp.string(), dir, Numbers({5}));
  EXPECT_EQ(e.systemCode(), platform::kErrorAlreadyExists);
  EXPECT_EQ(draws, 10000u);
  EXPECT_TRUE(dir.empty());
}

TEST_F(WorkDir, OtherFailuresEndAtOnceWithTheCause) {
  std::string dir;
  Error e = CreateWorkDir((temp / "missing").string(), dir, Numbers({1}));
  // A missing parent folder cannot be cured by another number, so one draw is enough. The text
  // names the path that was tried.
  EXPECT_EQ(e.systemCode(), static_cast<std::uint32_t>(ENOENT));
  EXPECT_NE(e.text().find("volmar-installer-1"), std::string::npos) << e.text();
  EXPECT_EQ(draws, 1u);

  draws = 0;
  Error broken = Error::make("no randomness", 1);
  // When the source itself fails, its error comes back and no directory is created.
  e = CreateWorkDir(temp.string(), dir, [&](std::uint32_t&) {
    ++draws;
    return broken;
  });
  EXPECT_EQ(e.text(), "no randomness");
  EXPECT_TRUE(fs::is_empty(temp));
}

// Without a third argument the numbers come from the system. Even two equal draws could not fail
// this test, because the first directory still exists and its name would be skipped.
TEST_F(WorkDir, SystemRandomSourceGivesDifferentNames) {
  std::string a, b;
  ASSERT_FALSE(CreateWorkDir(temp.string(), a).failed());
  ASSERT_FALSE(CreateWorkDir(temp.string(), b).failed());
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::is_directory(a) && fs::is_directory(b));
}

}  // namespace
}  // namespace volmar::setup
