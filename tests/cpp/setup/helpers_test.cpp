// Path joining, case folding, Windows command-line quoting, exit status texts,
// the automatic-mode environment and the PowerShell arguments.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cmd/setup/digest.h"
#include "cmd/setup/fold.h"
#include "cmd/setup/paths.h"
#include "cmd/setup/handover.h"
#include "internal/platform/cmdline.h"
#include "internal/platform/utf16.h"

namespace volmar::setup {
namespace {

// The views point at string literals, which outlive the table. The same elements are joined once
// with each separator, and both results are expected on any platform.
struct JoinCase {
  std::vector<std::string_view> elements;
  std::string windows;
  std::string posix;
};

TEST(JoinPath, CleansLexically) {
  // With "/" as separator a backslash is an ordinary character, so "C:\" is a plain name that ".."
  // removes, leaving "x". With "\" it is a root that ".." cannot leave, giving "C:\x". Empty
  // elements are skipped and add no leading separator. A path that cancels out becomes ".", but
  // one with only empty elements stays empty.
  const JoinCase cases[] = {
      {{"C:\\Windows", "System32", "WindowsPowerShell", "v1.0", "powershell.exe"},
       "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
       "C:\\Windows/System32/WindowsPowerShell/v1.0/powershell.exe"},
      {{"C:\\Windows\\", "System32"}, "C:\\Windows\\System32", "C:\\Windows\\/System32"},
      {{"C:/Windows//", "./System32"}, "C:\\Windows\\System32", "C:/Windows/System32"},
      {{"C:\\Windows\\..\\WINDOWS", "a", "..", "b"}, "C:\\WINDOWS\\b", "C:\\Windows\\..\\WINDOWS/b"},
      {{"C:\\", "..", "x"}, "C:\\x", "x"},
      {{"\\\\server\\share\\", "dir", "f"}, "\\\\server\\share\\dir\\f", "\\\\server\\share\\/dir/f"},
      {{"/tmp/", "/a/", "b"}, "\\tmp\\a\\b", "/tmp/a/b"},
      {{"", "VOLMAR-Tervane", "app"}, "VOLMAR-Tervane\\app", "VOLMAR-Tervane/app"},
      {{"..", "a"}, "..\\a", "../a"},
      {{"a", "..", ".."}, "..", ".."},
      {{"a", ".."}, ".", "."},
      {{"", ""}, "", ""},
  };
  for (const JoinCase& c : cases) {
    // Reading the first element needs each row to have at least one, even if it is an empty
    // string.
    EXPECT_EQ(JoinPath(c.elements, '\\'), c.windows) << c.elements[0];
    EXPECT_EQ(JoinPath(c.elements, '/'), c.posix) << c.elements[0];
  }
}

// A delta payload is rebuilt from the home that the installation chain would
// install into, which refuses an unset, blank or relative LOCALAPPDATA.
TEST(InstallationHome, AsTheChainComposesIt) {
  struct Rooted {
    std::string_view path;
    bool windows, posix;
  };
  const Rooted rooted[] = {
      {"C:\\Users\\u\\AppData\\Local", true, false},
      {"c:", true, false},
      {"\\\\server\\share\\x", true, false},
      {"\\Users", true, false},
      {"/home/u/.local", true, true},
      {"Users\\u", false, false},
      {"relative/local", false, false},
      {"", false, false},
  };
  for (const Rooted& r : rooted) {
    EXPECT_EQ(IsRootedPath(r.path, '\\'), r.windows) << r.path;
    EXPECT_EQ(IsRootedPath(r.path, '/'), r.posix) << r.path;
  }
  EXPECT_EQ(InstallationHome(std::string("/home/u/local/")), "/home/u/local/VOLMAR-Tervane");
  EXPECT_EQ(InstallationHome(std::string("/home/u/local")), "/home/u/local/VOLMAR-Tervane");
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>(""),
                                                  std::optional<std::string>(" \t"),
                                                  std::optional<std::string>("local")})
    EXPECT_EQ(InstallationHome(none), "") << none.value_or("(unset)");
}

TEST(EqualFold, SimpleCaseFoldingCharacterByCharacter) {
  EXPECT_TRUE(EqualFold("C:\\Users\\ИВАН\\AppData", "c:\\users\\иван\\appdata"));
  EXPECT_TRUE(EqualFold("\u212A", "k"));                 // Kelvin sign folds to k
  EXPECT_TRUE(EqualFold("\u017F", "S"));                 // long s folds to s
  EXPECT_TRUE(EqualFold("\u1E9E", "\u00DF"));            // capital sharp s, simple fold
  EXPECT_TRUE(EqualFold("\u03A3", "\u03C2"));            // Σ and final ς fold alike
  EXPECT_FALSE(EqualFold("\u00DF", "ss"));               // no multi-character folds
  EXPECT_FALSE(EqualFold("\u0130", "i"));                // İ has no simple fold
  EXPECT_FALSE(EqualFold("PROGRA~1", "Program Files"));  // no other normalisation
  // A prefix is not a match, whichever side is the longer one.
  EXPECT_FALSE(EqualFold("abc", "ab"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_TRUE(EqualFold("\xff", "\xfe"));  // both count as U+FFFD
  // Folding goes towards lower case here, and a letter already in lower case is left as it is.
  EXPECT_EQ(SimpleFold(U'Ж'), U'ж');
  EXPECT_EQ(SimpleFold(U'ж'), U'ж');
  EXPECT_EQ(SimpleFold(0x10400), 0x10428u);  // Deseret, outside the BMP
}

TEST(Utf16, RoundTripsEvenLoneSurrogates) {
  // The lone surrogates are built from numbers, since a literal cannot name them by escape. Their
  // UTF-8 form must keep them distinct: replacing them with U+FFFD would lose the original, and
  // the round trip would fail.
  const std::u16string samples[] = {u"", u"C:\\Users\\Иван", u"\U0001F600 x", std::u16string(1, 0xD800),
                                    std::u16string{u'a', char16_t(0xDC00), u'b'}};
  for (const std::u16string& s : samples) {
    EXPECT_EQ(platform::Utf8ToUtf16(platform::Utf16ToUtf8(s)), s);
  }
  EXPECT_EQ(platform::Utf16ToUtf8(u"Жx"), "Жx");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(platform::Utf8ToUtf16("a\xff" "b"), u"a\uFFFDb");
  // Each of the two leftover bytes gives its own replacement character, not one for the whole
  // sequence.
  EXPECT_EQ(platform::Utf8ToUtf16("\xe2\x82"), u"\uFFFD\uFFFD");  // truncated sequence
}

TEST(WindowsCommandLine, StandardQuoting) {
  // Only an empty argument or one with a blank or tab is wrapped in quotes. Backslashes matter
  // only before a quote: in a\"b the one backslash is doubled and another escapes the quote,
  // making three. A trailing backslash is doubled when the argument is wrapped, or it would escape
  // the closing quote.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"with blank", "\"with blank\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\no\\blank\\", "C:\\no\\blank\\"},
      {"C:\\has blank\\", "\"C:\\has blank\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "a\\\\\\\"b"},
      {"a\\\\b", "a\\\\b"},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(platform::QuoteWindowsArg(arg), quoted) << arg;
  EXPECT_EQ(platform::WindowsCommandLine("C:\\Windows\\ps.exe", {"-File", "C:\\Users\\A B\\s.ps1"}),
            "C:\\Windows\\ps.exe -File \"C:\\Users\\A B\\s.ps1\"");
}

TEST(PayloadDigest, ExactLowercaseTextOnly) {
  const std::string abc = "abc";
  // The span only views the string's memory, so the string must stay alive and unchanged while it
  // is used.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(PayloadDigestMatches(bytes, digest));
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(PayloadDigestMatches(bytes, upper));
  EXPECT_FALSE(PayloadDigestMatches(bytes, digest.substr(0, 63)));
  EXPECT_FALSE(PayloadDigestMatches(bytes, digest + "0"));
  EXPECT_FALSE(PayloadDigestMatches(bytes, ""));
  // The digest is right for "abc" but the data is only "ab", so the content has to be hashed and
  // not just the text checked.
  EXPECT_FALSE(PayloadDigestMatches(bytes.first(2), digest));
}

TEST(ExitStatusText, DecimalThenHexFrom65536) {
  // The switch is at 0x10000: 65535 is still decimal, and 65536 is the first value in hex, with
  // lower-case digits and no padding.
  EXPECT_EQ(ExitStatusText(1), "exit status 1");
  EXPECT_EQ(ExitStatusText(65535), "exit status 65535");
  EXPECT_EQ(ExitStatusText(65536), "exit status 0x10000");
  EXPECT_EQ(ExitStatusText(0xC0000005u), "exit status 0xc0000005");
}

TEST(WithAutomaticUpdate, ReplacesEveryCaseVariantAndKeepsTheBlockSorted) {
  struct Case {
    std::vector<std::string> in, out;
  };
  const std::string added = "VOLMAR_AUTOMATIC_UPDATE=1";
  // In the first row both spellings of the name give way to one entry, while the longer
  // VOLMAR_AUTOMATIC_UPDATES is a different name and stays. Names are compared in upper case, so
  // "windir" sorts as WINDIR, after the added entry. Entries starting with "=" stay in front.
  const Case cases[] = {
      {{"=C:=C:\\Temp", "PATH=C:\\Windows", "volmar_automatic_update=0", "VOLMAR_AUTOMATIC_UPDATE=",
        "VOLMAR_AUTOMATIC_UPDATES=keep", "Z=1"},
       {"=C:=C:\\Temp", "PATH=C:\\Windows", added, "VOLMAR_AUTOMATIC_UPDATES=keep", "Z=1"}},
      {{}, {added}},
      {{"=C:=C:\\x", "A=1"}, {"=C:=C:\\x", "A=1", added}},
      {{"windir=C:\\Windows"}, {added, "windir=C:\\Windows"}},
      // Upper-case order: "_" sorts after every letter, "VOLMARX" before "VOLMAR_".
      {{"VOLMARX=1", "volmarz=2", "VOLMAR~=3"}, {"VOLMARX=1", "volmarz=2", added, "VOLMAR~=3"}},
      {{"VOLMAR=1", "VOLMAR_A=2", "volmar_b=3"}, {"VOLMAR=1", "VOLMAR_A=2", added, "volmar_b=3"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithAutomaticUpdate(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(SetupScriptArguments, InOrder) {
  // Built with the native separator, so the expected paths match on each platform.
  const std::string staging = std::string("T") + NativeSeparator() + "payload";
  const std::string script = staging + NativeSeparator() + "installer" + NativeSeparator() + "Setup-Player.ps1";
  // PowerShell hands whatever follows the script path to the script itself, so its own options
  // must come before -File and -PayloadDir after it.
  EXPECT_EQ(SetupScriptArguments(staging),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-STA", "-WindowStyle", "Hidden",
                                      "-ExecutionPolicy", "RemoteSigned", "-File", script, "-PayloadDir",
                                      staging}));
}

}  // namespace
}  // namespace volmar::setup
