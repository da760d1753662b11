// release-verify: checks a release document exactly as the launcher does.
//
//   release-verify --envelope FILE --public-key PEM --key-id ID --origin URL
//                  --channel CH --sequence N --version V --now UNIX_SECONDS
//                  [--server-date UNIX_SECONDS] [--built-at UNIX_SECONDS]
//                  [--backup-public-key PEM --backup-key-id ID]
//
// The document is judged at the time a launcher would judge it at: --now is
// the player's clock, --server-date the Date of the release service's answer
// and --built-at when the launcher was built (without it, any server date
// after 1970 counts).
//
// The backup key, both options or neither, is the second key of a launcher
// built with one.
// Accepted: the release as one JSON line on standard output, exit status 0:
// version, sequence, url, sha256, size, rolloutPercent and deltas (each with
// from, sequence, url, sha256 and size; an empty array when none are offered).
// Refused: the error text on standard error, exit status 1. A wrong command
// line: usage on standard error, exit status 2.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/volmar-release/cli.h"
#include "cmd/volmar-release/keys.h"
#include "internal/release/release.h"

namespace {

using volmar::release::UpdateManifest;
using volmar::release::UpdateTrust;

constexpr char kUsage[] =
    "usage: release-verify --envelope FILE --public-key PEM --key-id ID --origin URL --channel CH "
    "--sequence N --version V --now UNIX_SECONDS [--server-date UNIX_SECONDS] [--built-at UNIX_SECONDS] "
    "[--backup-public-key PEM --backup-key-id ID]\n";

bool ReadFile(const std::string& path, std::size_t limit, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    buffer.write(chunk, in.gcount());
    if (static_cast<std::size_t>(buffer.tellp()) > limit) break;  // Verify refuses it by size
  }
  out = buffer.str();
  return true;
}

// A sequence or a Unix time.
constexpr std::size_t kMaxNumberDigits = 19;

// A Unix time that a signed 64-bit count holds.
bool ParseTime(const std::string& s, std::int64_t& out) {
  std::uint64_t value = 0;
  if (!volmar::release::ParseDecimal(s, kMaxNumberDigits, value) ||
      value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return false;
  }
  out = static_cast<std::int64_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  static const char* kOptions[] = {"--envelope", "--public-key", "--key-id", "--origin",
                                   "--channel",  "--sequence",   "--version", "--now"};
  static const char* kTimeOptions[] = {"--server-date", "--built-at"};
  static const char* kBackupOptions[] = {"--backup-public-key", "--backup-key-id"};
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    bool known = false;
    for (const char* o : kOptions) known = known || name == o;
    for (const char* o : kTimeOptions) known = known || name == o;
    for (const char* o : kBackupOptions) known = known || name == o;
    if (!known || i + 1 >= argc || values.count(name)) {
      std::cerr << kUsage;
      return 2;
    }
    values[name] = argv[i + 1];
  }
  for (const char* o : kOptions) {
    if (!values.count(o)) {
      std::cerr << kUsage;
      return 2;
    }
  }
  const bool withBackup = values.count(kBackupOptions[0]) != 0;
  if (withBackup != (values.count(kBackupOptions[1]) != 0)) {
    std::cerr << kUsage;
    return 2;
  }
  std::uint64_t sequence = 0, now = 0;
  if (!volmar::release::ParseDecimal(values["--sequence"], kMaxNumberDigits, sequence) ||
      !volmar::release::ParseDecimal(values["--now"], kMaxNumberDigits, now)) {
    std::cerr << kUsage;
    return 2;
  }
  std::optional<std::int64_t> serverDate;
  std::int64_t builtAt = 0;
  if ((values.count("--server-date") && !ParseTime(values["--server-date"], serverDate.emplace())) ||
      (values.count("--built-at") && !ParseTime(values["--built-at"], builtAt))) {
    std::cerr << kUsage;
    return 2;
  }

  UpdateTrust trust;
  trust.Origin = values["--origin"];
  trust.KeyId = values["--key-id"];
  trust.Channel = values["--channel"];
  trust.Sequence = sequence;
  trust.Version = values["--version"];
  trust.BuiltAt = builtAt;
  volmar::release::Key key;
  if (volmar::Error e = volmar::release::ReadPublicKey(values["--public-key"], key)) {
    std::cerr << e.text() << '\n';
    return 1;
  }
  volmar::release::SetTrustKey(key.get(), trust);
  if (withBackup) {
    volmar::release::Key backup;
    if (volmar::Error e = volmar::release::ReadPublicKey(values["--backup-public-key"], backup)) {
      std::cerr << e.text() << '\n';
      return 1;
    }
    trust.Backup = volmar::release::TrustedKey(backup.get(), values["--backup-key-id"]);
  }
  std::string envelope;
  if (!ReadFile(values["--envelope"], volmar::release::kMaxEnvelopeBytes, envelope)) {
    std::cerr << values["--envelope"] << ": " << std::strerror(errno) << '\n';
    return 1;
  }

  UpdateManifest release;
  const std::int64_t at = volmar::release::JudgementTime(serverDate, trust.BuiltAt, static_cast<std::int64_t>(now));
  if (volmar::Error e = volmar::release::Verify(envelope, trust, at, release)) {
    std::cerr << e.text() << '\n';
    return 1;
  }
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  // The members that the release and each delta have alike.
  const auto sequenceAndSetup = [&writer](std::uint64_t sequence, const std::string& url, const std::string& sha256,
                                          std::uint64_t size) {
    writer.Key("sequence");
    writer.Uint64(sequence);
    writer.Key("url");
    writer.String(url);
    writer.Key("sha256");
    writer.String(sha256);
    writer.Key("size");
    writer.Uint64(size);
  };
  writer.StartObject();
  writer.Key("version");
  writer.String(release.Version);
  sequenceAndSetup(release.Sequence, release.Url, release.Sha256, release.Size);
  writer.Key("rolloutPercent");
  writer.Uint(release.RolloutPercent);
  writer.Key("deltas");
  writer.StartArray();
  for (const volmar::release::DeltaOffer& d : release.Deltas) {
    writer.StartObject();
    writer.Key("from");
    writer.String(d.From);
    sequenceAndSetup(d.Sequence, d.Url, d.Sha256, d.Size);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  std::cout << out.GetString() << '\n';
  return 0;
}
