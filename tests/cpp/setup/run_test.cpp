// The setup program end to end on Linux: the real executable, built around a
// small test payload, run with a chosen environment and a stand-in PowerShell
// (a shell script that records its arguments, current directory, environment
// and the staged files, then exits with a chosen code).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each test starts the setup executable as a child process through Run, with just the variables
// listed in env, and compares its exit code, stdout and stderr with expected texts. SetUp builds a
// scratch root with a temporary folder and a small Windows tree whose powershell.exe is a shell
// script. That script writes what it saw to files whose names begin with record, and
// CheckHandover, ChildEnvironment and Recorded read them after the run. Changes to env must come
// before Run, and its order counts: tests replace entries 1 and 2 by index and compare the child's
// environment entry by entry.
const std::string kChecking = "VOLMAR Setup — проверка пакета...\n";
const std::string kInstalling = "Проверка прошла. Устанавливаю VOLMAR в ваш профиль Windows...\n";
const std::string kInstalled = "VOLMAR установлен.\n";
// Goes to stderr in these runs, so tests append it to the expected r.err of a failed automatic
// run. Manual failures are compared without it.
const std::string kDialog =
    "[message box, style 16] VOLMAR — обновление\n"
    "Обновление не завершено. Ваши данные сохранены. Запустите VOLMAR снова; если ошибка "
    "повторится, переустановите лаунчер с сайта.\n";

// A file that does not exist reads as an empty string, so a missing record shows up as a failed
// comparison, not as an exception.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A separator at the end adds no empty last piece: "a\nb\n" gives {"a", "b"}, and empty text gives
// an empty list. The comparisons of arguments, files and environment rely on this.
std::vector<std::string> Lines(const std::string& text, char sep = '\n') {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line, sep)) out.push_back(line);
  return out;
}

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

class SetupRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time in separate folders. An id
    // can come round again, hence the removal of leftovers before anything is created.
    root = fs::temp_directory_path() /
           ("volmar-run-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    temp = root / "tmp";
    windir = root / "Windows";
    fs::create_directories(temp);
    fs::path ps = windir / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
    fs::create_directories(ps.parent_path());
    // The loop leaves the final argument in $last, which is the staging directory. Its files must
    // be listed here, while the script runs, because the setup program deletes the directory
    // afterwards. /proc/$$/environ holds the environment as the shell received it, so variables
    // the script sets, such as rec, do not appear in it.
    std::ofstream(ps) << "#!/bin/sh\n"
                         "rec=\"$VOLMAR_TEST_RECORD\"\n"
                         "pwd > \"$rec.cwd\"\n"
                         "printf '%s\\n' \"$@\" > \"$rec.args\"\n"
                         "cat /proc/$$/environ > \"$rec.env\"\n"
                         "for a in \"$@\"; do last=\"$a\"; done\n"
                         "(cd \"$last\" && find . -type f | sort) > \"$rec.files\"\n"
                         "echo 'stand-in: stdout'\n"
                         "echo 'stand-in: stderr' >&2\n"
                         "exit \"${VOLMAR_TEST_EXIT_CODE:-0}\"\n";
    // Without the execute bit the kernel would refuse to start the script through its #! line.
    fs::permissions(ps, fs::perms::owner_all);
    record = (root / "record").string();
    // Keep TMPDIR at index 1 and WINDIR at index 2, since tests overwrite them by position. The
    // slash at the end of WINDIR checks that a path joined to it still finds powershell.exe.
    env = {"PATH=/usr/bin:/bin", "TMPDIR=" + temp.string(), "WINDIR=" + windir.string() + "/",
           "VOLMAR_TEST_RECORD=" + record};
  }

  void TearDown() override { fs::remove_all(root); }

  Result Run(const std::string& exe, std::vector<std::string> args) {
    fs::path outFile = root / "stdout", errFile = root / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC matters for tests that call Run in a loop: each run starts with empty files, so no
    // output of the run before is compared again.
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv[0] is the full path of the executable, which the help test expects to find again after
    // "Usage of". The pointers lead into exe and args, so both must outlive the spawn.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // This is the child's whole environment; nothing is inherited from the test process. That
    // makes the exact comparison with env possible.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    Result r;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The output files are read after the child has ended, when its text is complete.
    waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which differs from the exit codes 0, 1 and 2 that the
    // tests expect.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(outFile);
    r.err = ReadFile(errFile);
    return r;
  }

  Result Run(std::vector<std::string> args) { return Run(VOLMAR_SETUP_TEST_EXE, std::move(args)); }

  // An empty list means that the work directory is gone and that nothing else was left in the
  // temporary folder.
  std::vector<std::string> TempEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(temp)) names.push_back(e.path().filename().string());
    return names;
  }

  bool Recorded() { return fs::exists(record + ".args"); }

  // The hand-over as the stand-in saw it; returns the staging directory.
  std::string CheckHandover() {
    std::vector<std::string> args = Lines(ReadFile(record + ".args"));
    // Eight flags, the script path, "-PayloadDir" and the staging directory make eleven. EXPECT_EQ
    // does not stop the function, so the return below guards the fixed indexes that follow.
    EXPECT_EQ(args.size(), 11u);
    if (args.size() != 11) return {};
    const std::vector<std::string> flags = {"-NoProfile", "-NonInteractive", "-STA", "-WindowStyle",
                                            "Hidden", "-ExecutionPolicy", "RemoteSigned", "-File"};
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 8), flags);
    const std::string staging = args[10];
    EXPECT_EQ(args[8], staging + "/installer/Setup-Player.ps1");
    EXPECT_EQ(args[9], "-PayloadDir");
    const std::string prefix = temp.string() + "/volmar-installer-";
    EXPECT_EQ(staging.rfind(prefix, 0), 0u) << staging;
    // The 8 is the length of "/payload". With a temporary folder T,
    // "T/volmar-installer-42/payload" leaves "42".
    std::string digits = staging.substr(prefix.size(), staging.size() - prefix.size() - 8);
    EXPECT_EQ(staging.substr(staging.size() - 8), "/payload");
    EXPECT_FALSE(digits.empty());
    EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), ::isdigit)) << digits;
    // "0" and "42" pass, "042" does not.
    EXPECT_TRUE(digits == "0" || digits[0] != '0') << digits;
    EXPECT_LE(std::stoull(digits), 0xffffffffull);
    EXPECT_EQ(ReadFile(record + ".cwd"), temp.string() + "\n");
    // The list is compared whole and in sorted order, so an extra file fails the test just as a
    // missing one does.
    EXPECT_EQ(Lines(ReadFile(record + ".files")),
              (std::vector<std::string>{"./client/config-1.0.json", "./installer/Setup-Player.ps1",
                                        "./installer/app_update.py", "./launcher/PlayerLauncher.ps1",
                                        "./launcher/VOLMAR-Launcher.exe",
                                        "./vendor/deep/nested/folder/data.bin", "./volmar-payload.json"}));
    return staging;
  }

  // The kernel ends each entry with a zero byte, so splitting there gives the "NAME=value" strings
  // in the order the child received them.
  std::vector<std::string> ChildEnvironment() { return Lines(ReadFile(record + ".env"), '\0'); }

  fs::path root, temp, windir;
  std::string record;
  std::vector<std::string> env;
};

TEST_F(SetupRun, ManualInstallStagesHandsOverAndCleansUp) {
  Result r = Run({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kChecking + kInstalling + "stand-in: stdout\n" + kInstalled);
  EXPECT_EQ(r.err, "stand-in: stderr\n");
  CheckHandover();
  EXPECT_EQ(ChildEnvironment(), env);  // the setup program's own environment, unchanged
  EXPECT_TRUE(TempEntries().empty());
}

// Flag reading ends at the first plain word, so the "-automatic" after "stray" has no effect. In
// the second case process 1 is running, yet its id is ignored without -automatic. The unchanged
// environment shows that neither run set the automatic variable.
TEST_F(SetupRun, StrayWordAndWaitPidWithoutAutomaticMakeAManualRun) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"stray", "-automatic"}, std::vector<std::string>{"-wait-pid", "1"}}) {
    Result r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ChildEnvironment(), env);
    EXPECT_TRUE(TempEntries().empty());
  }
}

TEST_F(SetupRun, AutomaticRunAfterTheLauncherIsGoneSetsTheVariableInOrder) {
  // The lower-case name must count as the same variable: its entry has to vanish, not stand beside
  // the new one. Putting it in front shifts the fixed indexes, so the expected list starts at
  // begin() + 1.
  env.insert(env.begin(), "volmar_automatic_update=0");
  // The id is read as hexadecimal and lies above the highest process id Linux gives out, so there
  // is no launcher to wait for.
  Result r = Run({"--automatic", "--wait-pid", "0x7ffffff0"});
  EXPECT_EQ(r.code, 0) << r.err;
  CheckHandover();
  // In its place among the names by their upper-case forms: before WINDIR.
  std::vector<std::string> expected(env.begin() + 1, env.end());
  auto windir = std::find_if(expected.begin(), expected.end(),
                             [](const std::string& e) { return e.rfind("WINDIR=", 0) == 0; });
  ASSERT_NE(windir, expected.end());
  expected.insert(windir, "VOLMAR_AUTOMATIC_UPDATE=1");
  EXPECT_EQ(ChildEnvironment(), expected);
  EXPECT_TRUE(TempEntries().empty());
}

// The script's code 3 appears only in the message; the setup program itself ends with 1. The
// "installed" line is absent, and the work directory is removed after a failure too.
TEST_F(SetupRun, SetupScriptFailure) {
  env.push_back("VOLMAR_TEST_EXIT_CODE=3");
  Result r = Run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, kChecking + kInstalling + "stand-in: stdout\n");
  EXPECT_EQ(r.err, "stand-in: stderr\nVOLMAR: установка завершилась ошибкой: exit status 3\n");
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(SetupRun, AutomaticSetupScriptFailureShowsTheDialogAfterTheFailureLine) {
  env.push_back("VOLMAR_TEST_EXIT_CODE=1");
  // With no such process the wait succeeds at once, and the run gets as far as the failing script.
  Result r = Run({"-automatic", "-wait-pid=4294967295"});  // low 32 bits: an id nobody has
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "stand-in: stderr\nVOLMAR: установка завершилась ошибкой: exit status 1\n" + kDialog);
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(SetupRun, WindowsFolderMissing) {
  // The first round has WINDIR present but empty, the second has no such entry at all, and both
  // must fail alike. The package check has already passed by then, so kChecking is printed, but
  // kInstalling is not.
  for (const std::string& windirEntry : {std::string("WINDIR="), std::string()}) {
    env[2] = windirEntry.empty() ? "UNRELATED=1" : windirEntry;
    Result r = Run({});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, kChecking);
    EXPECT_EQ(r.err, "VOLMAR: Windows folder missing\n");  // manual mode: no dialog
    EXPECT_FALSE(Recorded());
    EXPECT_TRUE(TempEntries().empty());
  }
}

TEST_F(SetupRun, WindowsFolderNameIsMatchedInAnyLetterCase) {
  // Here the folder has no slash at the end, so together with the default env both spellings of
  // the path are covered.
  env[2] = "windir=" + windir.string();
  Result r = Run({});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(SetupRun, PowerShellMissing) {
  fs::remove_all(windir / "System32");
  Result r = Run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, kChecking);
  const std::string prefix = "VOLMAR: PowerShell: ";
  EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("powershell.exe"), std::string::npos) << r.err;
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(SetupRun, PayloadWithOneByteChangedFailsBeforeWritingAnything) {
  Result r = Run(VOLMAR_SETUP_TEST_BADDIGEST_EXE, {});
  EXPECT_EQ(r.code, 1);
  // Not even kChecking appears: the digest is compared before the first progress line.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "VOLMAR: embedded payload SHA-256 mismatch\n");
  EXPECT_TRUE(TempEntries().empty());
  EXPECT_FALSE(Recorded());
}

// A missing id and an explicit 0 are treated the same. Both stop the run before any progress line,
// and the dialog follows because the mode is automatic.
TEST_F(SetupRun, AutomaticWithoutPid) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-automatic"}, std::vector<std::string>{"-automatic", "-wait-pid", "0"}}) {
    Result r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "VOLMAR: missing previous launcher PID\n" + kDialog);
    EXPECT_TRUE(TempEntries().empty());
  }
}

TEST_F(SetupRun, AutomaticRefusesAnotherRunningProgram) {
  pid_t sleeper = fork();
  if (sleeper == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    // If the exec fails, _exit ends the copy at once; otherwise a second test process would carry
    // on from here.
    _exit(127);
  }
  // It does not matter whether the child has reached its exec yet: neither the test program nor
  // sleep is the launcher.
  Result r = Run({"-automatic", "-wait-pid", std::to_string(sleeper)});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "VOLMAR: unexpected launcher process\n" + kDialog);
  // Signal 0 delivers nothing and only asks whether the id still exists, which shows that the
  // refused process was not removed.
  EXPECT_EQ(kill(sleeper, 0), 0);
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
  EXPECT_TRUE(TempEntries().empty());
}

// The run fails on entering the folder, before the first progress line. The system's reason
// follows the prefix, so only the start is compared.
TEST_F(SetupRun, TemporaryFolderThatCannotBeEntered) {
  env[1] = "TMPDIR=" + (root / "missing").string();
  Result r = Run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  const std::string prefix = "VOLMAR: не удалось освободить каталог старого лаунчера: ";
  EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
}

// Asking for help ends with 0, a flag without its value with 2, and both print the usage to
// stderr. Neither run reaches the hand-over or touches the temporary folder.
TEST_F(SetupRun, CommandLineProblemsEndBeforeAnythingElse) {
  const std::string usageTail = "  -wait-pid uint\n    \twait for the previous launcher to exit\n";
  Result help = Run({"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err, std::string("Usage of ") + VOLMAR_SETUP_TEST_EXE +
                          ":\n  -automatic\n    \tautomatic verified update\n" + usageTail);
  Result bad = Run({"-automatic", "-wait-pid"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("flag needs an argument: -wait-pid\nUsage of ", 0), 0u);
  EXPECT_FALSE(Recorded());
  EXPECT_TRUE(TempEntries().empty());
}

}  // namespace
