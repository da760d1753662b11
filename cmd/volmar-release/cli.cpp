/*
 * Turns the argument list of the release tool into one call that makes keys, signs, publishes,
 * reports or builds a delta, and turns its result into an exit code. RunCommand wraps
 * RunCommandOrThrow, which looks the command up in the Commands() table, has ParseOptions check
 * the arguments against that entry, and then branches on the command's name. Single options travel
 * in one map and repeatable ones in a map of lists, and the branches read both by option name.
 * Malformed arguments are answered with the usage text, while an Error from the work itself goes
 * through Refuse.
 */
#include "cmd/volmar-release/cli.h"

#include <map>
#include <new>
#include <set>

#include "cmd/volmar-release/delta.h"
#include "cmd/volmar-release/keys.h"
#include "cmd/volmar-release/publish.h"
#include "cmd/volmar-release/sign.h"
#include "cmd/volmar-release/status.h"

namespace volmar::release {

namespace {

// Kept by hand beside the table in Commands(): the parser never reads this text, so an option
// added or renamed there has to be changed here too.
constexpr char kUsage[] =
    "usage:\n"
    "  volmar-release keygen --out DIR [--bits N]\n"
    "      a new RSA key pair: DIR/release-private.pem (owner-only) and DIR/release-public.pem;\n"
    "      prints the key id. N is 3072 to 16384 (default 4096). Never overwrites a key.\n"
    "  volmar-release sign --setup EXE --key PRIVATE_PEM --key-id ID --channel CH --url URL\n"
    "                      --expires-in SECONDS --out FILE [--origin URL] [--public-key PEM]\n"
    "                      [--backup-public-key PEM --backup-key-id ID] [--rollout-percent P]\n"
    "                      [--delta DELTA_EXE --delta-url URL ...]\n"
    "      the signed release document for a setup program; sequence and launcher version come\n"
    "      from its embedded payload. --public-key: the key the launchers trust, which must\n"
    "      belong to PRIVATE_PEM. --backup-public-key and --backup-key-id (with --public-key):\n"
    "      the backup key that they trust too; PRIVATE_PEM belongs to either, and the document\n"
    "      names that one's id. --rollout-percent: offer it to P % of the installations\n"
    "      (0 to 100; 0 halts it); without it, to every installation. Each --delta (at most 8,\n"
    "      the n-th with the n-th --delta-url) is a delta setup program that rebuilds this\n"
    "      release from an earlier one, offered at URL beside the full setup program: one per\n"
    "      earlier release, none larger than the full setup program.\n"
    "  volmar-release publish --envelope FILE --setup EXE --root DIR --public-key PEM\n"
    "                         [--delta DELTA_EXE ...]\n"
    "      lays out the release service under DIR: the setup program and each delta setup\n"
    "      program that the document offers at the path of its URL, then\n"
    "      v1/launcher-updates/current. The published release may be published again (signed\n"
    "      anew, say with another rollout percent or other deltas).\n"
    "  volmar-release status --root DIR [--public-key PEM]\n"
    "      the release published under DIR: sequence, launcher version, channel, rollout\n"
    "      percent, expiry and deltas. Exit status 1, with one line for each problem, when\n"
    "      launchers could not take it: the document expired, the setup program or a delta\n"
    "      setup program missing or another than the one named, or (with --public-key) a\n"
    "      document that they would refuse.\n"
    "  volmar-release delta --from OLD --to NEW --out DELTA_ZIP\n"
    "      the delta payload that rebuilds release NEW from an installed OLD (each a setup\n"
    "      program or a payload archive; see docs/delta-payload.md); prints both sequences and\n"
    "      its size beside NEW's full setup program. Refused when NEW's sequence is not above\n"
    "      OLD's, or when the delta is larger than 60 % of the full setup program.\n";

// Which set holds a name decides where ParseOptions puts its value: required and optional ones go
// to the map of single values, repeatable ones to the lists.
struct Command {
  std::set<std::string> required;
  std::set<std::string> optional;
  std::set<std::string> repeatable = {};  // optional, any number of times, in order
};

// Built on the first call and shared from then on, so iterators from separate calls belong to the
// same map and can be compared, as RunCommandOrThrow does with end().
const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> commands = {
      {"keygen", {{"--out"}, {"--bits"}}},
      {"sign",
       {{"--setup", "--key", "--key-id", "--channel", "--url", "--expires-in", "--out"},
        {"--origin", "--public-key", "--backup-public-key", "--backup-key-id", "--rollout-percent"},
        {"--delta", "--delta-url"}}},
      {"publish", {{"--envelope", "--setup", "--root", "--public-key"}, {}, {"--delta"}}},
      {"status", {{"--root"}, {"--public-key"}}},
      {"delta", {{"--from", "--to", "--out"}, {}}},
  };
  return commands;
}

// Key sizes and lifetimes in seconds.
constexpr std::size_t kMaxNumberDigits = 18;
// A rollout percent.
constexpr std::size_t kMaxPercentDigits = 3;

// Options of one command: each known option once (a repeatable one as often
// as it comes, into `lists`), each with a non-empty value.
bool ParseOptions(const Command& command, const std::vector<std::string>& args,
                  std::map<std::string, std::string>& values, std::map<std::string, std::vector<std::string>>& lists) {
  // Starts at 1 because args[0] is the command's name, and steps by name and value. The value is
  // taken as it stands, even when it looks like an option: in "--out --bits" the directory is
  // "--bits".
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& name = args[i];
    const bool repeatable = command.repeatable.count(name) != 0;
    if (!command.required.count(name) && !command.optional.count(name) && !repeatable) return false;
    // A name without a value, an empty value and a second use of a single option all fail. As
    // empty values never get through, an empty string read later can only mean that the option was
    // not given.
    if (i + 1 >= args.size() || args[i + 1].empty() || values.count(name)) return false;
    if (repeatable) {
      lists[name].push_back(args[i + 1]);
    } else {
      values[name] = args[i + 1];
    }
  }
  // Repeatable options are not looked for here, so leaving them out is accepted and yields an
  // empty list.
  for (const std::string& name : command.required) {
    if (!values.count(name)) return false;
  }
  return true;
}

int Refuse(std::ostream& err, const Error& e) {
  err << "volmar-release: " << e.text() << '\n';
  return 1;
}

}  // namespace

// There is no overflow check, so `maxDigits` must guard against it: up to 19 digits fit in 64
// bits. Leading zeros count as digits, so "0050" fails with a limit of 3. After a failure `out`
// may hold a partial number, as 12 from "12x".
bool ParseDecimal(const std::string& s, std::size_t maxDigits, std::uint64_t& out) {
  if (s.empty() || s.size() > maxDigits) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

namespace {

int RunCommandOrThrow(const std::vector<std::string>& args, std::int64_t now, std::ostream& out,
                      std::ostream& err) {
  // Help is recognised only as the sole argument. "sign --help" reaches ParseOptions, where --help
  // is an unknown option, and ends with the usage on the error stream and status 2.
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    out << kUsage;
    return 0;
  }
  const auto command = args.empty() ? Commands().end() : Commands().find(args[0]);
  std::map<std::string, std::string> v;
  std::map<std::string, std::vector<std::string>> lists;
  // The test against end() has to come first, since it keeps command->second from being read for
  // an empty or unknown command.
  if (command == Commands().end() || !ParseOptions(command->second, args, v, lists)) {
    err << kUsage;
    return 2;
  }
  const std::string& name = command->first;

  if (name == "keygen") {
    std::uint64_t bits = kDefaultKeyBits;
    // Without --bits the count is 0, nothing is parsed and the default stays.
    if (v.count("--bits") && !ParseDecimal(v["--bits"], kMaxNumberDigits, bits)) {
      err << kUsage;
      return 2;
    }
    std::string keyId;
    // Keeps the narrowing to int below from turning a huge number into an acceptable one:
    // 4294971392 is 2^32 + 4096 and could arrive as 4096. Capped at one above the maximum, it is
    // still seen as too large.
    if (bits > static_cast<std::uint64_t>(kMaxKeyBits)) bits = static_cast<std::uint64_t>(kMaxKeyBits) + 1;
    if (Error e = GenerateKeyPair(v["--out"], static_cast<int>(bits), keyId)) return Refuse(err, e);
    out << keyId << '\n';
    return 0;
  }
  if (name == "sign") {
    // The backup key with its id, and beside the key the launchers trust.
    const bool backupWhole = v.count("--backup-public-key") == v.count("--backup-key-id") &&
                             (!v.count("--backup-public-key") || v.count("--public-key"));
    // From here on v[...] inserts an empty string for an option that was not given, after which
    // count() reports it as present. The backup options therefore have to be counted before these
    // lines.
    SignRequest r;
    r.setupPath = v["--setup"];
    r.privateKeyPath = v["--key"];
    r.publicKeyPath = v["--public-key"];
    r.keyId = v["--key-id"];
    r.channel = v["--channel"];
    r.url = v["--url"];
    r.outPath = v["--out"];
    r.origin = v["--origin"];
    r.backupPublicKeyPath = v["--backup-public-key"];
    r.backupKeyId = v["--backup-key-id"];
    if (!backupWhole || !ParseDecimal(v["--expires-in"], kMaxNumberDigits, r.expiresIn)) {
      err << kUsage;
      return 2;
    }
    // Set only when the option is given, because 0 is a real value that halts the rollout and must
    // stay distinct from no percent at all. The digit limit lets numbers up to 999 through; the
    // range is not checked here.
    if (v.count("--rollout-percent")) {
      std::uint64_t percent = 0;
      if (!ParseDecimal(v["--rollout-percent"], kMaxPercentDigits, percent)) {
        err << kUsage;
        return 2;
      }
      r.rolloutPercent = percent;
    }
    const std::vector<std::string>& deltas = lists["--delta"];
    const std::vector<std::string>& urls = lists["--delta-url"];
    // Pairs are made by position within each list, so how the two options are interleaved does not
    // matter: "--delta a --delta b --delta-url x --delta-url y" gives a with x and b with y.
    // Unequal counts would leave a file or a URL without its partner.
    if (deltas.size() != urls.size()) {
      return Refuse(err, Error::make("each --delta needs its --delta-url and each --delta-url its --delta (" +
                                     std::to_string(deltas.size()) + " --delta, " + std::to_string(urls.size()) +
                                     " --delta-url)"));
    }
    for (std::size_t i = 0; i < deltas.size(); ++i) r.deltas.push_back({deltas[i], urls[i]});
    if (Error e = Sign(r, now)) return Refuse(err, e);
    return 0;
  }
  if (name == "status") {
    std::vector<std::string> problems;
    if (Error e = PrintStatus(v["--root"], v["--public-key"], now, out, problems)) return Refuse(err, e);
    for (const std::string& problem : problems) err << "volmar-release: " << problem << '\n';
    // Problems found in a release that could be read give status 1 just as an Error does, but with
    // a line for each of them.
    return problems.empty() ? 0 : 1;
  }
  if (name == "delta") {
    if (Error e = WriteDelta({v["--from"], v["--to"], v["--out"]}, out)) return Refuse(err, e);
    return 0;
  }
  // Reached by elimination, as publish is the one command in the table without a branch above. A
  // new command needs its own branch before this point, or it would run as a publish.
  PublishRequest r{v["--envelope"], v["--setup"], v["--root"], v["--public-key"], lists["--delta"]};
  if (Error e = Publish(r, now)) return Refuse(err, e);
  return 0;
}

}  // namespace

// Only std::bad_alloc is turned into a status here; any other exception passes on to the caller.
int RunCommand(const std::vector<std::string>& args, std::int64_t now, std::ostream& out, std::ostream& err) {
  // A command holds whole setup programs in memory (publish: the release's
  // and every delta's at once). Running out is a refusal like any other: the
  // unwinding takes away what a publish placed, and one line tells why.
  try {
    return RunCommandOrThrow(args, now, out, err);
  } catch (const std::bad_alloc&) {
    err << "volmar-release: out of memory\n";
    return 1;
  }
}

}  // namespace volmar::release
