// payload-extract: exit statuses and what it prints.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "tests/cpp/ziptest/ziptest.h"

namespace {

using volmar::ziptest::BuildZip;
using volmar::ziptest::Bytes;
using volmar::ziptest::TempDir;

struct Result {
  int status = -1;
  std::string out, err;
};

// Inside single quotes the shell gives no character a special meaning, so the quote itself is the
// one that needs care: it closes the string, adds an escaped quote and opens the string again. a'b
// becomes 'a'\''b'.
std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the tool through the shell and waits for it to end. Its two output streams go to files in
// `tmp`, which a second run in the same directory overwrites.
Result RunTool(const TempDir& tmp, const std::vector<std::string>& args) {
  std::string cmd = ShellQuote(PAYLOAD_EXTRACT);
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  cmd += " >" + ShellQuote(tmp / "stdout") + " 2>" + ShellQuote(tmp / "stderr");
  Result r;
  const int rc = std::system(cmd.c_str());
  // std::system gives a wait status, not the exit code. Whatever did not exit normally becomes -1,
  // which no test expects.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  auto slurp = [](const std::string& p) {
    const Bytes b = volmar::ziptest::ReadFile(p);
    return std::string(b.begin(), b.end());
  };
  r.out = slurp(tmp / "stdout");
  r.err = slurp(tmp / "stderr");
  return r;
}

void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(PayloadExtract, SuccessIsSilent) {
  TempDir tmp;
  WriteFile(tmp / "p.zip", BuildZip(volmar::ziptest::ValidPayload()));
  const Result r = RunTool(tmp, {tmp / "p.zip", tmp / "staging"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(volmar::ziptest::ListFiles(tmp / "staging").size(), 4u);
}

TEST(PayloadExtract, FailurePrintsTheErrorText) {
  TempDir tmp;
  auto entries = volmar::ziptest::ValidPayload();
  // The manifest is the last entry, and its name is matched exactly, so with other capitals it
  // counts as an ordinary file.
  entries.back().name = "Volmar-Payload.json";
  WriteFile(tmp / "p.zip", BuildZip(entries));
  Result r = RunTool(tmp, {tmp / "p.zip", tmp / "staging"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "missing/large inventory\n");

  WriteFile(tmp / "empty.zip", {});
  // The first run left its staging directory behind, and an existing one is refused, hence a new
  // name for each run.
  r = RunTool(tmp, {tmp / "empty.zip", tmp / "staging2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "payload exceeds size limit\n");

  r = RunTool(tmp, {tmp / "absent.zip", tmp / "staging3"});
  EXPECT_EQ(r.status, 1);
  // rfind from position 0 tests for a prefix; the system's own wording follows it.
  EXPECT_EQ(r.err.rfind("open " + (tmp / "absent.zip") + ": ", 0), 0u) << r.err;
}

TEST(PayloadExtract, WrongUsage) {
  TempDir tmp;
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"one"}, {"a", "b", "c"}}) {
    const Result r = RunTool(tmp, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: payload-extract ARCHIVE STAGING_DIR\n");
  }
}

}  // namespace
