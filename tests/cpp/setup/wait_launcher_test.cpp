// The previous launcher wait: its decisions with scripted system answers, then
// the Linux stand-in against real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/setup/wait_launcher.h"
#include "internal/platform/syserror.h"

// The first tests drive waitForLauncher with a ScriptedProbe, which answers from fields set
// beforehand and logs each call, so they check the result as well as the order of system calls.
// The full path is open, a wait of 0 ms to see whether the process has ended, the image name and
// LOCALAPPDATA, a wait of 90000 ms, then close. Later tests call the overload without a probe on
// real child processes, which Spawn starts and Reap must collect.
extern char** environ;

namespace volmar::setup {
namespace {

using platform::WaitOutcome;

// Answers from a script and a log of the calls made.
class ScriptedProbe : public LauncherProbe {
 public:
  // A default Error means success, so a test sets only the failures it needs.
  Error openError;
  // Script exactly as many waits as the test expects: one more makes at() throw, which fails the
  // test.
  std::vector<std::pair<Error, WaitOutcome>> waits;  // consumed in order
  Error imageError;
  std::string image;
  // No value stands for an unset variable, which is different from one set to an empty string.
  std::optional<std::string> localAppData;
  std::vector<std::string> calls;

  Error open(std::uint32_t pid) override {
    calls.push_back("open " + std::to_string(pid));
    return openError;
  }
  // The outcome is filled in even along with an error, so tests can show that the error takes
  // precedence over it.
  Error wait(std::uint32_t ms, WaitOutcome& outcome) override {
    calls.push_back("wait " + std::to_string(ms));
    auto [e, o] = waits.at(nextWait++);
    outcome = o;
    return e;
  }
  // The name is handed out even when the query fails. That lets a test offer the right path with
  // an error and check that the path is not used.
  Error imageName(std::string& out) override {
    calls.push_back("image");
    out = image;
    return imageError;
  }
  void close() override { calls.push_back("close"); }
  // The answer is the same for every name; the logged name is what shows which variable was asked
  // for.
  std::optional<std::string> env(std::string_view name) override {
    calls.push_back("env " + std::string(name));
    return localAppData;
  }

 private:
  std::size_t nextWait = 0;
};

Error Sys(std::uint32_t code) { return platform::SystemError(code, "op"); }

// The Cyrillic user name takes the path comparison through UTF-8 text beyond ASCII.
const std::string kLocal = "C:/Users/Иван/AppData/Local";
std::string Launcher() { return ExpectedLauncherPath(kLocal); }

// Windows reports an invalid parameter when no process has the id, so the launcher is already gone
// and this counts as success. Nothing was opened, hence no "close" in the log.
TEST(WaitForLauncher, IdNotInUseSucceedsAtOnce) {
  ScriptedProbe p;
  p.openError = Sys(platform::kErrorInvalidParameter);
  EXPECT_FALSE(waitForLauncher(p, 4242).failed());
  EXPECT_EQ(p.calls, (std::vector<std::string>{"open 4242"}));
}

TEST(WaitForLauncher, OtherOpenErrorIsReturnedUnchanged) {
  ScriptedProbe p;
  p.openError = Sys(5);
  Error e = waitForLauncher(p, 7);
  EXPECT_EQ(e.systemCode(), 5u);
  EXPECT_EQ(e.text(), p.openError.text());
  EXPECT_EQ(p.calls, (std::vector<std::string>{"open 7"}));
}

// The wait of 0 ms only asks for the present state. Once it says the process has ended, its image
// no longer matters, but the handle must still be closed.
TEST(WaitForLauncher, EndedProcessIsNeverExamined) {
  ScriptedProbe p;
  p.waits = {{Error{}, WaitOutcome::Ended}};
  EXPECT_FALSE(waitForLauncher(p, 7).failed());
  EXPECT_EQ(p.calls, (std::vector<std::string>{"open 7", "wait 0", "close"}));
}

// The error is returned although the outcome says TimedOut, and the handle is closed on this path
// as well.
TEST(WaitForLauncher, FailedFirstTestIsReturned) {
  ScriptedProbe p;
  p.waits = {{Sys(6), WaitOutcome::TimedOut}};
  EXPECT_EQ(waitForLauncher(p, 7).systemCode(), 6u);
  EXPECT_EQ(p.calls.back(), "close");
}

// The images are another program, the right folders under a different root, the right path with a
// suffix, and an empty name. All are refused, so the whole path has to match, not just its end or
// its beginning.
TEST(WaitForLauncher, AnotherImageIsRefusedWithoutWaiting) {
  for (const std::string& image : {std::string("C:\\Windows\\System32\\cmd.exe"),
                                   std::string("D:\\copy\\VOLMAR-Tervane\\app\\launcher\\VOLMAR-Launcher.exe"),
                                   Launcher() + ".old", std::string()}) {
    ScriptedProbe p;
    p.waits = {{Error{}, WaitOutcome::TimedOut}};
    p.image = image;
    p.localAppData = kLocal;
    Error e = waitForLauncher(p, 9);
    EXPECT_EQ(e.text(), "unexpected launcher process") << image;
    EXPECT_EQ(p.calls, (std::vector<std::string>{"open 9", "wait 0", "image", "env LOCALAPPDATA", "close"}));
  }
}

TEST(WaitForLauncher, InstalledLauncherIsAwaitedInAnyLetterCase) {
  std::string upper = Launcher();
  // In the default C locale toupper changes ASCII letters only, so the bytes of the Cyrillic name
  // stay as they are. The cast is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& image : {Launcher(), upper}) {
    ScriptedProbe p;
    // The first answer says the process is still running, which leads to the image check; the
    // second lets the long wait end in success.
    p.waits = {{Error{}, WaitOutcome::TimedOut}, {Error{}, WaitOutcome::Ended}};
    p.image = image;
    p.localAppData = kLocal;
    EXPECT_FALSE(waitForLauncher(p, 9).failed()) << image;
    EXPECT_EQ(p.calls,
              (std::vector<std::string>{"open 9", "wait 0", "image", "env LOCALAPPDATA", "wait 90000", "close"}));
  }
}

// Both waits run out, but the probe answers at once, so the test does not take ninety seconds.
TEST(WaitForLauncher, LauncherStillRunningAfterNinetySeconds) {
  ScriptedProbe p;
  p.waits = {{Error{}, WaitOutcome::TimedOut}, {Error{}, WaitOutcome::TimedOut}};
  p.image = Launcher();
  p.localAppData = kLocal;
  EXPECT_EQ(waitForLauncher(p, 9).text(), "launcher is still running");
  EXPECT_EQ(p.calls.back(), "close");
}

TEST(WaitForLauncher, FailedLongWaitIsReturned) {
  ScriptedProbe p;
  // The long wait fails with code 6 while its outcome reads TimedOut. The result must be the error
  // and not "launcher is still running".
  p.waits = {{Error{}, WaitOutcome::TimedOut}, {Sys(6), WaitOutcome::TimedOut}};
  p.image = Launcher();
  p.localAppData = kLocal;
  EXPECT_EQ(waitForLauncher(p, 9).systemCode(), 6u);
}

TEST(WaitForLauncher, UnsetLocalAppDataMatchesNoProcess) {
  // The expected path is then relative, while a process's image path never is.
  for (const std::optional<std::string>& local : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // The path begins with the V of "VOLMAR-Tervane", without a leading slash. Were the missing
    // folder joined with a separator, a launcher placed at the root, like the images below, would
    // be accepted.
    EXPECT_EQ(ExpectedLauncherPath(local).front(), 'V');
    for (const char* image : {"C:\\VOLMAR-Tervane\\app\\launcher\\VOLMAR-Launcher.exe",
                                     "/VOLMAR-Tervane/app/launcher/VOLMAR-Launcher.exe"}) {
      ScriptedProbe p;
      p.waits = {{Error{}, WaitOutcome::TimedOut}};
      p.image = image;
      p.localAppData = local;
      EXPECT_EQ(waitForLauncher(p, 9).text(), "unexpected launcher process") << image;
    }
  }
}

// A process that ends between the first test and the image query makes the query fail. A second
// wait of 0 ms tells this harmless case from a real failure, and only an ended process turns the
// error into success.
TEST(WaitForLauncher, QueryFailureDependsOnTheSecondTest) {
  struct Case {
    std::pair<Error, WaitOutcome> second;
    bool succeeds;
  };
  const Case cases[] = {
      {{Error{}, WaitOutcome::Ended}, true},        // ended in between
      {{Error{}, WaitOutcome::TimedOut}, false},    // still running: the query's error
      {{Sys(6), WaitOutcome::TimedOut}, false},     // the test failed: still the query's error
  };
  for (const Case& c : cases) {
    ScriptedProbe p;
    p.waits = {{Error{}, WaitOutcome::TimedOut}, c.second};
    p.imageError = Sys(31);
    // The right path is supplied together with the error, so accepting it in spite of the failed
    // query would show up as an extra long wait.
    p.image = Launcher();
    p.localAppData = kLocal;
    Error e = waitForLauncher(p, 9);
    if (c.succeeds) {
      EXPECT_FALSE(e.failed());
    } else {
      EXPECT_EQ(e.systemCode(), 31u);
    }
    EXPECT_EQ(p.calls, (std::vector<std::string>{"open 9", "wait 0", "image", "env LOCALAPPDATA", "wait 0", "close"}));
  }
}

// --- the Linux stand-in with real processes ---

pid_t Spawn(const std::string& program, std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// Works for a child that has already ended too: its id stays reserved until waitpid collects it,
// so the signal cannot hit another process.
void Reap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

TEST(WaitForLauncherSystem, RunningProcessOfAnotherImageIsRefused) {
  pid_t pid = Spawn("/bin/sleep", {"30"});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(waitForLauncher(static_cast<std::uint32_t>(pid)).text(), "unexpected launcher process");
  // Ten seconds is well below both the sleep of 30 and the wait of 90, so passing shows that the
  // refusal came without waiting for the process.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(kill(pid, 0), 0) << "the process must be left running";
  Reap(pid);
}

TEST(WaitForLauncherSystem, EndedProcessWithIdStillTakenSucceeds) {
  pid_t pid = Spawn("/bin/true", {});
  // WNOWAIT leaves the ended child uncollected, so its id still exists. The wait must look at the
  // process state, not merely at whether the id is taken.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // a zombie now
  EXPECT_FALSE(waitForLauncher(static_cast<std::uint32_t>(pid)).failed());
  Reap(pid);
}

// Both ids lie above what Linux gives out. As a signed 32-bit number the second is -16, which kill
// would read as process group 16, so large ids must count as unused before they are used that way.
TEST(WaitForLauncherSystem, UnusedIdSucceeds) {
  EXPECT_FALSE(waitForLauncher(0x7ffffff0u).failed());
  EXPECT_FALSE(waitForLauncher(0xfffffff0u).failed());
}

TEST(WaitForLauncherSystem, InstalledLauncherIsAwaited) {
  namespace fs = std::filesystem;
  fs::path local = fs::temp_directory_path() / ("volmar-wait-test-" + std::to_string(getpid()));
  fs::path launcher = local / "VOLMAR-Tervane" / "app" / "launcher" / "VOLMAR-Launcher.exe";
  fs::create_directories(launcher.parent_path());
  // A copy of sleep at the expected place gives a real process with the launcher's image path and
  // a chosen running time.
  fs::copy_file("/bin/sleep", launcher);
  const char* old = getenv("LOCALAPPDATA");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // The slash at the end checks that joining the launcher path to it still matches the process's
  // image path.
  setenv("LOCALAPPDATA", (local.string() + "/").c_str(), 1);

  pid_t pid = Spawn(launcher.string(), {"1"});
  auto started = std::chrono::steady_clock::now();
  Error e = waitForLauncher(static_cast<std::uint32_t>(pid));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(e.failed()) << e.text();
  // The process sleeps for one second; half of that proves a real wait and leaves room for the
  // time between its start and the first clock reading.
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  Reap(pid);

  // An unset variable must be unset again, not left empty, so that later tests in this process see
  // the state they would have seen.
  if (saved) {
    setenv("LOCALAPPDATA", saved->c_str(), 1);
  } else {
    unsetenv("LOCALAPPDATA");
  }
  fs::remove_all(local);
}

}  // namespace
}  // namespace volmar::setup
