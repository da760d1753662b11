// The command line: a table of argument lists with the expected options, output
// and outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/setup/flags.h"

namespace volmar::setup {
namespace {

// Compared as a whole, so blanks, tabs and the final newline count. The name "prog" comes from the
// first element of the argument list built in the test below.
const std::string kUsage =
    "Usage of prog:\n"
    "  -automatic\n"
    "    \tautomatic verified update\n"
    "  -wait-pid uint\n"
    "    \twait for the previous launcher to exit\n";

// Which fields are checked depends on the outcome: the two option values only for Run, the problem
// only for Bad. Help rows need neither, so their other columns are filler.
struct FlagCase {
  std::vector<std::string> args;
  FlagsOutcome outcome;
  bool automatic;
  std::uint64_t waitPid;
  std::string problem;  // first line of the diagnostics for Bad
};

class FlagTable : public ::testing::TestWithParam<FlagCase> {};

// Each row is parsed into fresh options and diagnostics, so no row can pass on values left by
// another.
TEST_P(FlagTable, ParsesAsExpected) {
  const FlagCase& c = GetParam();
  // Element 0 is the program name, not an argument. A row's own words start at index 1.
  std::vector<std::string> argv{"prog"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  Options options;
  std::string diagnostics;
  FlagsOutcome outcome = ParseFlags(argv, options, diagnostics);
  // Once this holds, the switch on the actual outcome takes the branch the row asked for.
  ASSERT_EQ(outcome, c.outcome);
  switch (outcome) {
    case FlagsOutcome::Run:
      EXPECT_EQ(options.automatic, c.automatic);
      EXPECT_EQ(options.waitPid, c.waitPid);
      // A successful parse must write nothing, even when it stopped early at a stray word.
      EXPECT_EQ(diagnostics, "");
      break;
    case FlagsOutcome::Help:
      // Help prints the usage alone, with no problem line before it.
      EXPECT_EQ(diagnostics, kUsage);
      break;
    case FlagsOutcome::Bad:
      // The problem is one line, then the full usage follows. A newline inside a bad value is
      // escaped in the message, which keeps it on that one line.
      EXPECT_EQ(diagnostics, c.problem + "\n" + kUsage);
      break;
  }
}

// Short names for the outcomes, so that each table row fits on a line.
constexpr auto Run = FlagsOutcome::Run;
constexpr auto Help = FlagsOutcome::Help;
constexpr auto Bad = FlagsOutcome::Bad;
// All 64 bits set, 18446744073709551615. One more is the first value reported as out of range.
constexpr std::uint64_t kMax = ~std::uint64_t{0};

// A leading 0x, 0o, 0b or 0 selects the base, so "017" is 15 and "08" fails on its digit 8.
// Underscores need such a prefix and a digit after each: "0x_1_0" is 16, while "1_000" and "0x10_"
// are refused. The word after -wait-pid is its value even if it starts with a dash, so "-5" is a
// bad value and not an unknown flag. Parsing stops at the first word that is no flag: in
// "-automatic false -wait-pid 5" the word "false" ends it, and waitPid stays 0. Help also returns
// at once, before a later "-bogus".
INSTANTIATE_TEST_SUITE_P(
    CommandLines, FlagTable,
    ::testing::Values(
        FlagCase{{}, Run, false, 0, ""},
        FlagCase{{"-automatic"}, Run, true, 0, ""},
        FlagCase{{"--automatic"}, Run, true, 0, ""},
        FlagCase{{"--automatic", "--wait-pid", "1234"}, Run, true, 1234, ""},
        FlagCase{{"-wait-pid=77", "-automatic"}, Run, true, 77, ""},
        FlagCase{{"--wait-pid", "42"}, Run, false, 42, ""},  // read only in automatic mode
        // The twelve boolean spellings.
        FlagCase{{"-automatic=1"}, Run, true, 0, ""},
        FlagCase{{"-automatic=t"}, Run, true, 0, ""},
        FlagCase{{"-automatic=T"}, Run, true, 0, ""},
        FlagCase{{"-automatic=TRUE"}, Run, true, 0, ""},
        FlagCase{{"-automatic=true"}, Run, true, 0, ""},
        FlagCase{{"-automatic=True"}, Run, true, 0, ""},
        FlagCase{{"-automatic", "-automatic=0"}, Run, false, 0, ""},
        FlagCase{{"-automatic=f"}, Run, false, 0, ""},
        FlagCase{{"-automatic=F"}, Run, false, 0, ""},
        FlagCase{{"-automatic=FALSE"}, Run, false, 0, ""},
        FlagCase{{"-automatic=false"}, Run, false, 0, ""},
        FlagCase{{"-automatic=False"}, Run, false, 0, ""},
        // A boolean takes its value only after "=": the next word is not a flag.
        FlagCase{{"-automatic", "false", "-wait-pid", "5"}, Run, true, 0, ""},
        FlagCase{{"-automatic=yes"}, Bad, false, 0, "invalid boolean value \"yes\" for -automatic: parse error"},
        FlagCase{{"-automatic="}, Bad, false, 0, "invalid boolean value \"\" for -automatic: parse error"},
        FlagCase{{"-automatic=tRUE"}, Bad, false, 0, "invalid boolean value \"tRUE\" for -automatic: parse error"},
        // Bases, prefixes and underscores.
        FlagCase{{"-wait-pid", "0x1F"}, Run, false, 31, ""},
        FlagCase{{"-wait-pid", "0X1f"}, Run, false, 31, ""},
        FlagCase{{"-wait-pid", "0o17"}, Run, false, 15, ""},
        FlagCase{{"-wait-pid", "017"}, Run, false, 15, ""},
        FlagCase{{"-wait-pid", "0b101"}, Run, false, 5, ""},
        FlagCase{{"-wait-pid", "0"}, Run, false, 0, ""},
        FlagCase{{"-wait-pid", "0x_1_0"}, Run, false, 16, ""},
        FlagCase{{"-wait-pid", "0_17"}, Run, false, 15, ""},
        FlagCase{{"-wait-pid", "18446744073709551615"}, Run, false, kMax, ""},
        FlagCase{{"-wait-pid", "0xffffffffffffffff"}, Run, false, kMax, ""},
        FlagCase{{"-wait-pid", "4294967296"}, Run, false, 4294967296u, ""},
        FlagCase{{"-wait-pid", "1_000"}, Bad, false, 0, "invalid value \"1_000\" for flag -wait-pid: parse error"},
        FlagCase{{"-wait-pid", "0x1__0"}, Bad, false, 0, "invalid value \"0x1__0\" for flag -wait-pid: parse error"},
        FlagCase{{"-wait-pid", "0x10_"}, Bad, false, 0, "invalid value \"0x10_\" for flag -wait-pid: parse error"},
        FlagCase{{"-wait-pid", "08"}, Bad, false, 0, "invalid value \"08\" for flag -wait-pid: parse error"},
        FlagCase{{"-wait-pid", "0x"}, Bad, false, 0, "invalid value \"0x\" for flag -wait-pid: parse error"},
        FlagCase{{"-wait-pid", "12a"}, Bad, false, 0, "invalid value \"12a\" for flag -wait-pid: parse error"},
        FlagCase{{"-wait-pid", "-5"}, Bad, false, 0, "invalid value \"-5\" for flag -wait-pid: parse error"},
        FlagCase{{"-wait-pid", "+5"}, Bad, false, 0, "invalid value \"+5\" for flag -wait-pid: parse error"},
        FlagCase{{"-wait-pid", ""}, Bad, false, 0, "invalid value \"\" for flag -wait-pid: parse error"},
        FlagCase{{"-wait-pid", " 5"}, Bad, false, 0, "invalid value \" 5\" for flag -wait-pid: parse error"},
        FlagCase{{"-wait-pid=pid\"\\\n"}, Bad, false, 0, "invalid value \"pid\\\"\\\\\\n\" for flag -wait-pid: parse error"},
        FlagCase{{"-wait-pid", "18446744073709551616"}, Bad, false, 0, "invalid value \"18446744073709551616\" for flag -wait-pid: value out of range"},
        FlagCase{{"-wait-pid", "0x10000000000000000"}, Bad, false, 0, "invalid value \"0x10000000000000000\" for flag -wait-pid: value out of range"},
        FlagCase{{"-wait-pid"}, Bad, false, 0, "flag needs an argument: -wait-pid"},
        FlagCase{{"-automatic", "--wait-pid"}, Bad, false, 0, "flag needs an argument: -wait-pid"},
        // A flag given twice keeps the last value.
        FlagCase{{"-wait-pid", "1", "-wait-pid=2"}, Run, false, 2, ""},
        // Where parsing stops.
        FlagCase{{"stray", "-automatic"}, Run, false, 0, ""},
        FlagCase{{"-", "-automatic"}, Run, false, 0, ""},
        FlagCase{{"--", "-automatic"}, Run, false, 0, ""},
        FlagCase{{"-automatic", "--", "-bogus"}, Run, true, 0, ""},
        FlagCase{{"-automatic", "word", "-bogus"}, Run, true, 0, ""},
        // Unknown and malformed flags.
        FlagCase{{"-bogus"}, Bad, false, 0, "flag provided but not defined: -bogus"},
        FlagCase{{"--Automatic"}, Bad, false, 0, "flag provided but not defined: -Automatic"},
        FlagCase{{"-bogus=1"}, Bad, false, 0, "flag provided but not defined: -bogus"},
        FlagCase{{"---automatic"}, Bad, false, 0, "bad flag syntax: ---automatic"},
        FlagCase{{"-=x"}, Bad, false, 0, "bad flag syntax: -=x"},
        FlagCase{{"--=x"}, Bad, false, 0, "bad flag syntax: --=x"},
        FlagCase{{"-automatic", "-bogus"}, Bad, false, 0, "flag provided but not defined: -bogus"},
        // Help.
        FlagCase{{"-h"}, Help, false, 0, ""},
        FlagCase{{"--h"}, Help, false, 0, ""},
        FlagCase{{"-help"}, Help, false, 0, ""},
        FlagCase{{"--help"}, Help, false, 0, ""},
        FlagCase{{"-automatic", "-help", "-bogus"}, Help, false, 0, ""}));

// The name is printed as given, with no quoting, shortening to the file name or escaping of
// backslashes and non-ASCII letters.
TEST(Usage, NamesTheProgramAsInvoked) {
  const std::string program = "C:\\Users\\Иван\\Downloads\\VOLMAR-Setup.exe";
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(UsageText(program).rfind("Usage of " + program + ":\n  -automatic\n", 0), 0u);
  Options options;
  std::string diagnostics;
  // "-x" is not defined, which makes the parser print the usage with the name taken from element
  // 0.
  ASSERT_EQ(ParseFlags({"./VOLMAR-Setup", "-x"}, options, diagnostics), FlagsOutcome::Bad);
  // The leading newline shows that the heading starts a line of its own after the problem line.
  EXPECT_NE(diagnostics.find("\nUsage of ./VOLMAR-Setup:\n"), std::string::npos);
}

}  // namespace
}  // namespace volmar::setup
