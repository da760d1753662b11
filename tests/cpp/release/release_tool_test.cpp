// volmar-release as a release engineer runs it: keys, signing and publishing,
// and every refusal leaving nothing behind.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/volmar-release/cli.h"
#include "cmd/volmar-release/keys.h"
#include "cmd/volmar-release/publish.h"
#include "cmd/volmar-release/setup_program.h"
#include "internal/crypto/sha256.h"
#include "internal/release/release.h"
#include "internal/release/text.h"
#include "tests/cpp/ziptest/ziptest.h"

namespace {

using volmar::release::ReleaseDocument;
using volmar::release::UpdateManifest;
using volmar::release::UpdateTrust;
using volmar::ziptest::Bytes;
using volmar::ziptest::TempDir;

// The fixed clock of these tests, 2027-01-15T08:00:00Z. With the 3600 seconds that SignArgs asks
// for, a document expires at 1800003600, the 09:00:00Z that status prints.
const std::int64_t kNow = 1800000000;
// The setup URL that SignArgs uses unless a test gives another. Publish turns its path into a
// place below the root, so this one becomes files/VOLMAR-Setup-7.exe there.
constexpr char kUrl[] = "https://updates.example.test/files/VOLMAR-Setup-7.exe";
constexpr char kKeyId[] = "release-key";
// Must differ from kKeyId: sign refuses a backup key under the primary's id, and a launcher that
// knows only the primary answers a document with this id with "Unexpected signing key".
constexpr char kBackupKeyId[] = "release-backup-key";

// The tests tell three results apart: 0 for done, 1 for a refusal or a problem found, with its
// lines on `err`, and 2 for a wrong command line, answered with the usage.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// The clock is an argument, so a test reaches the moment of expiry by passing kNow + 3600 instead
// of waiting for it.
Result RunTool(std::vector<std::string> args, std::int64_t now = kNow) {
  std::ostringstream out, err;
  const int status = volmar::release::RunCommand(args, now, out, err);
  return {status, out.str(), err.str()};
}

// Replaces the file when there is one, and writes through a symbolic link to the file behind it.
// The stream is a temporary that closes at the end of the statement, so the next run of the tool
// sees all of the text.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path) {
  const Bytes b = volmar::ziptest::ReadFile(path);
  return std::string(b.begin(), b.end());
}

// Every entry under `dir` (the folder itself as ""): its type and permission
// bits, and a file's digest or a link's target. Links are listed, not followed.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  // Two snapshots are equal when paths, modes, contents and link targets are. Times and owners are
  // not recorded, so a publish that puts the same bytes in place again counts as no change.
  std::map<std::string, std::string> tree;
  const auto add = [&tree, &dir](const fs::path& path) {
    struct stat st;
    // A path that does not exist adds no entry, so the snapshot of a root that was never made is
    // an empty map.
    if (::lstat(path.c_str(), &st) != 0) return;
    // The mode holds the type as well as the permission bits and is written in decimal: a regular
    // file with 0644 is 33188. A file that turns into a link or a folder thus shows even before
    // its contents are compared.
    std::string entry = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      volmar::Sha256 hash;
      hash.update(volmar::ziptest::ReadFile(path));
      const auto digest = hash.finish();
      entry += " sha256 " + volmar::release::LowerHex(digest);
    }
    if (S_ISLNK(st.st_mode)) entry += " -> " + fs::read_symlink(path).string();
    // Keys are relative to `dir`, with "" for the folder itself, so a change to the permissions of
    // the top folder is seen too.
    tree[path == dir ? "" : fs::relative(path, dir).generic_string()] = entry;
  };
  add(dir);
  std::error_code ec;
  // symlink_status looks at a link itself, so a link given as `dir` is listed and not walked into.
  // A missing path or a plain file ends here as well.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return tree;
  // The iterator does not go through links to folders by default. What lies behind one is seen
  // only when it is under `dir` on a path of its own.
  for (const auto& it : fs::recursive_directory_iterator(dir)) add(it.path());
  return tree;
}

// A program laid out as the build lays out a setup program: "MZ", the payload
// archive, its length at the next multiple of 8, and its digest as text.
std::string FramedSetupProgram(const Bytes& zip, bool withDigest = true) {
  // The archive starts at offset 64, itself a multiple of 8. One of 1003 bytes ends at 1067, the
  // padding runs to 1072, and the length fills 1072 to 1079.
  std::string program = "MZ" + std::string(62, '\0');
  program.append(zip.begin(), zip.end());
  while (program.size() % 8 != 0) program.push_back('\0');
  // Lowest byte first, always 8 bytes: a length of 1003 (0x03eb) is written as eb 03 00 00 00 00
  // 00 00.
  for (int i = 0; i < 8; ++i) program.push_back(static_cast<char>((zip.size() >> (8 * i)) & 0xff));
  // Without the digest the program still has the archive and its length, so a refusal of it can
  // only come from the missing digest.
  if (withDigest) {
    volmar::Sha256 hash;
    hash.update(zip);
    const auto d = hash.finish();
    program += "digest=" + volmar::release::LowerHex(d);
  }
  // The zeros keep the digest from being the last thing in the program, so it has to be found
  // within the bytes and not at their end.
  program += std::string(100, '\0');
  return program;
}

// The same around an archive of `files`.
std::string SetupProgramOf(const std::vector<volmar::ziptest::TestEntry>& files, bool withDigest = true) {
  return FramedSetupProgram(volmar::ziptest::BuildZip(files), withDigest);
}

// The same, with the required files and `manifest`.
std::string SetupProgram(const std::string& manifest, bool withDigest = true) {
  // The manifest is the caller's text and is not checked against the files here, so a test can
  // embed one with a version or sequence that sign must refuse.
  auto files = volmar::ziptest::RequiredFiles();
  files.push_back(volmar::ziptest::TestEntry("volmar-payload.json", manifest));
  return SetupProgramOf(files, withDigest);
}

// The signed release inside an envelope, as text.
std::string PayloadOf(const std::string& envelope) {
  // Matches the text exactly, without a space after the colon, as the envelope is written. Base64
  // has no quotation mark, so the next one ends the value.
  const std::string key = "\"payload\":\"";
  const std::size_t start = envelope.find(key) + key.size();
  const auto bytes =
      volmar::release::Base64DecodeCanonical(envelope.substr(start, envelope.find('"', start) - start));
  // A payload that is not canonical base64 gives an empty string. A test that looks for something
  // absent must therefore first find something that has to be there.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string ManifestOf(const std::vector<volmar::ziptest::TestEntry>& files, std::int64_t sequence,
                       const std::string& version) {
  // Rewrites the version in the finished text of ManifestFor and so depends on its exact wording,
  // the space and "1.2.3" included. Were that to change, find would give npos and replace would
  // throw.
  std::string m = volmar::ziptest::ManifestFor(files, sequence);
  const std::string from = "\"launcherVersion\": \"1.2.3\"";
  m.replace(m.find(from), from.size(), "\"launcherVersion\": \"" + version + "\"");
  return m;
}

std::string Manifest(std::int64_t sequence, const std::string& version) {
  return ManifestOf(volmar::ziptest::RequiredFiles(), sequence, version);
}

// Bytes that deflate cannot shrink, the same for every release that ships them.
Bytes Noise(std::size_t size) {
  // The seed is fixed, so two releases that ask for the same size ship the same bytes, and a delta
  // between them can leave the file out.
  std::mt19937 rng(7);
  Bytes b(size);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

std::string DigestOf(const std::string& text) { return volmar::Sha256Hex(volmar::ziptest::ToBytes(text)); }

std::string Pem(EVP_PKEY* key, bool privatePart) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher writes the private key without a passphrase, so reading it back never has to
  // ask for one.
  if (privatePart) {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, key);
  }
  char* data = nullptr;
  // This gives a pointer into the BIO's own memory, so the text is copied before BIO_free releases
  // it.
  const long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

// Keys made once for the whole program: the release key pair, its backup, a
// stranger's key and one too short.
class ReleaseTool : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite. Making RSA keys of this size is
  // slow, so all tests share one set and must leave the files as they are.
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    // Each name gives two files, such as release-private.pem and release-public.pem;
    // Key("release-private") is the path of the first.
    const auto write = [](const std::string& name, int bits) {
      EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
      WriteText(*keys_ / (name + "-private.pem"), Pem(key, true));
      WriteText(*keys_ / (name + "-public.pem"), Pem(key, false));
      EVP_PKEY_free(key);
    };
    write("release", 3072);
    write("backup", 3072);
    write("other", 3072);
    // Below the 3072 bits that the tool requires, for the cases in which a key must be refused for
    // its length.
    write("short", 2048);
  }
  // Runs after the last test of the suite. The folder is held by a raw static pointer, so it has
  // to be deleted here.
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  static std::string Key(const std::string& name) { return *keys_ / (name + ".pem"); }

  // A document signed with the release key for any URL, made without the sign
  // command's own checks: what another tool could hand to publish.
  std::string HandSigned(const std::string& name, const std::string& setup, std::uint64_t sequence,
                         const std::string& version, const std::string& url, const std::string& deltas = "") {
    // Size and digest are those of the real file, so publish has nothing to object to but the URL
    // or the deltas that the test chose.
    const Bytes program = volmar::ziptest::ReadFile(setup);
    volmar::Sha256 hash;
    hash.update(program);
    const auto digest = hash.finish();
    // Members are joined as text. `deltas` is a JSON array ready to insert; when it is empty the
    // member is left out altogether, as in a release without deltas.
    const std::string payload =
        "{\"schema\":1,\"kind\":\"launcher\",\"platform\":\"windows-x64\",\"channel\":\"beta\",\"sequence\":" +
        std::to_string(sequence) + ",\"expiresAt\":" + std::to_string(kNow + 3600) + ",\"launcherVersion\":\"" +
        version + "\",\"setup\":{\"url\":\"" + url + "\",\"sha256\":\"" + volmar::release::LowerHex(digest) +
        "\",\"size\":" + std::to_string(program.size()) + "}" + (deltas.empty() ? "" : ",\"deltas\":" + deltas) +
        "}";
    volmar::release::Key key;
    EXPECT_FALSE(volmar::release::ReadPrivateKey(Key("release-private"), key));
    std::vector<std::uint8_t> signature;
    // The signature covers the payload's bytes before base64, the same bytes that a reader of the
    // envelope decodes. It is made with the real release key, so it verifies.
    EXPECT_FALSE(volmar::release::SignSha256(key.get(), payload, signature));
    const auto base64 = [](const std::string& text) {
      return volmar::release::Base64Encode(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    const std::string path = dir_ / name;
    WriteText(path, "{\"algorithm\":\"RS256\",\"keyId\":\"" + std::string(kKeyId) + "\",\"payload\":\"" +
                        base64(payload) + "\",\"signature\":\"" + volmar::release::Base64Encode(signature) + "\"}\n");
    return path;
  }

  struct Release {
    std::string setup, envelope;
    std::uint64_t sequence;
  };
  // Release `sequence`: its setup program and the document that the tool
  // signs for it at files/VOLMAR-Setup-<sequence>.exe.
  Release Signed(std::uint64_t sequence, const std::string& version) {
    // Signed(8, "1.5.0") writes s8.exe and e8.json, and the document names
    // files/VOLMAR-Setup-8.exe. Calling it twice with one sequence in a test would overwrite the
    // first pair.
    const std::string n = std::to_string(sequence);
    Release release{NewSetup("s" + n + ".exe", static_cast<std::int64_t>(sequence), version),
                    dir_ / ("e" + n + ".json"), sequence};
    const Result r = RunTool(SignArgs(release.setup, release.envelope,
                                      "https://updates.example.test/files/VOLMAR-Setup-" + n + ".exe"));
    EXPECT_EQ(r.status, 0) << r.err;
    return release;
  }

  // The sequence of the document in place under `root`.
  static std::uint64_t PublishedSequence(const std::string& root) {
    // ReadRelease is given no key, so this tells what document is in place and not whether
    // launchers would take it.
    ReleaseDocument doc;
    EXPECT_FALSE(volmar::release::ReadRelease(ReadText(volmar::release::CurrentDocumentPath(root)), doc));
    return doc.Sequence;
  }

  // Sequence and version go into the embedded manifest only. Sign reads both from there, which is
  // why SignArgs has no place for them.
  std::string NewSetup(const std::string& name, std::int64_t sequence, const std::string& version) {
    const std::string path = dir_ / name;
    WriteText(path, SetupProgram(Manifest(sequence, version)));
    return path;
  }

  // A release that a delta saves most of: it ships a file of noise unchanged
  // from release to release, and a note of its own.
  struct DeltaRelease {
    std::string setup;
    std::string identity;  // the SHA-256 of its payload manifest
  };
  DeltaRelease BulkySetup(const std::string& name, std::int64_t sequence, const std::string& version,
                          const std::string& note = "") {
    // The noise is the same in each release and the note differs, so a delta needs little more
    // than the note. A different `note` makes another build of the same sequence and version, with
    // another identity.
    auto files = volmar::ziptest::RequiredFiles();
    volmar::ziptest::TestEntry bulk;
    bulk.name = "client/bulk.bin";
    // 98304 bytes that deflate cannot shrink, enough to keep a delta that leaves them out far
    // below the sixty percent at which the delta command refuses.
    bulk.data = Noise(96 * 1024);
    files.push_back(bulk);
    files.push_back(volmar::ziptest::TestEntry("client/notes.txt", "release " + std::to_string(sequence) + note));
    // Made before the manifest joins the files, so it does not list itself.
    const std::string manifest = ManifestOf(files, sequence, version);
    files.push_back(volmar::ziptest::TestEntry("volmar-payload.json", manifest));
    const std::string path = dir_ / name;
    WriteText(path, SetupProgramOf(files));
    // The digest is taken from the same text that was embedded. Delta offers and status lines name
    // a base release by it.
    return {path, DigestOf(manifest)};
  }

  // Releases 7, 8 and 9, and the delta setup programs from 7 and from 8 to 9.
  struct ThreeReleases {
    // The order of the members matters: tests unpack the struct as r7, r8, r9, from7, from8 by
    // position.
    DeltaRelease r7, r8, r9;
    std::string from7, from8;
  };
  ThreeReleases ReleasesWithDeltasTo9() {
    ThreeReleases t{BulkySetup("s7.exe", 7, "1.4.0"), BulkySetup("s8.exe", 8, "1.5.0"),
                    BulkySetup("s9.exe", 9, "1.6.0"), "", ""};
    // The releases are written while `t` is initialized, so the files exist when the delta command
    // reads them here.
    t.from7 = DeltaSetup("d7.exe", t.r7.setup, t.r9.setup);
    t.from8 = DeltaSetup("d8.exe", t.r8.setup, t.r9.setup);
    return t;
  }

  // The delta setup program that rebuilds release `to` from release `from`.
  std::string DeltaSetup(const std::string& name, const std::string& from, const std::string& to) {
    // The delta command makes a bare archive, which is then framed like a full setup program. The
    // archive stays beside it as <name>.zip, and a later test frames d8.exe.zip again without its
    // digest.
    const std::string zip = dir_ / (name + ".zip");
    const Result r = RunTool({"delta", "--from", from, "--to", to, "--out", zip});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string path = dir_ / name;
    WriteText(path, FramedSetupProgram(volmar::ziptest::ReadFile(zip)));
    return path;
  }

  std::vector<std::string> SignArgs(const std::string& setup, const std::string& out,
                                    const std::string& url = kUrl) {
    // Tests change these arguments by position as well as by name: index 4 is the private key, 12
    // the seconds to expiry, and the last two are --public-key and its value. A new option must
    // not move them.
    return {"sign",      "--setup",   setup, "--key",        Key("release-private"), "--key-id", kKeyId,
            "--channel", "beta",      "--url", url,          "--expires-in",         "3600",     "--out",
            out,         "--origin", "https://updates.example.test/", "--public-key", Key("release-public")};
  }

  // What a launcher of the given release knows: its own sequence and version beside the origin,
  // channel and key. TrustAt(6, "1.3.0") sees release 7 as an update, and TrustAt(7, ...) sees it
  // as itself.
  UpdateTrust TrustAt(std::uint64_t sequence, const std::string& version) {
    UpdateTrust trust;
    trust.Origin = "https://updates.example.test/";
    trust.KeyId = kKeyId;
    volmar::release::Key key;
    EXPECT_FALSE(volmar::release::ReadPublicKey(Key("release-public"), key));
    volmar::release::SetTrustKey(key.get(), trust);
    trust.Channel = "beta";
    trust.Sequence = sequence;
    trust.Version = version;
    return trust;
  }

  std::vector<std::string> PublishArgs(const std::string& envelope, const std::string& setup) {
    return PublishArgsInto(root_, envelope, setup);
  }
  // Takes the root as an argument for the tests that publish into several; PublishArgs uses the
  // fixture's own.
  std::vector<std::string> PublishArgsInto(const std::string& root, const std::string& envelope,
                                           const std::string& setup) {
    // The public key's path stays last, because a test swaps it through `back()`. Delta options
    // are appended after it.
    return {"publish", "--envelope", envelope, "--setup", setup, "--root", root, "--public-key",
            Key("release-public")};
  }

  static TempDir* keys_;
  // GoogleTest makes a new fixture object for each test, so every test starts with an empty folder
  // of its own, while the keys are shared.
  TempDir dir_;
  // Declared after dir_ because its initial value is built from it, and members are initialized in
  // the order of declaration. Nothing makes this folder beforehand; the first publish does, unless
  // a test creates it.
  std::string root_ = dir_ / "service";
};

TempDir* ReleaseTool::keys_ = nullptr;

TEST_F(ReleaseTool, KeygenWritesAnOwnerOnlyPairAndPrintsItsIdAndNeverOverwrites) {
  const std::string out = dir_ / "keys";
  const Result made = RunTool({"keygen", "--out", out, "--bits", "3072"});
  ASSERT_EQ(made.status, 0) << made.err;
  struct stat st;
  ASSERT_EQ(::stat((out + "/release-private.pem").c_str(), &st), 0);
  // The mask drops the file type from the mode. What is left must be read and write for the owner
  // and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  volmar::release::Key privateKey, publicKey;
  ASSERT_FALSE(volmar::release::ReadPrivateKey(out + "/release-private.pem", privateKey));
  ASSERT_FALSE(volmar::release::ReadPublicKey(out + "/release-public.pem", publicKey));
  // Reading the files proves their form; this proves that the two belong together.
  EXPECT_FALSE(volmar::release::CheckKeyPair("p", privateKey.get(), publicKey.get()));
  EXPECT_EQ(EVP_PKEY_get_bits(privateKey.get()), 3072);
  // The whole output is the id worked out from the public key, and a newline. Someone can pass it
  // on as --key-id without touching the private file.
  EXPECT_EQ(made.out, volmar::release::KeyIdOf(publicKey.get()) + "\n");
  EXPECT_EQ(made.out.rfind("volmar-", 0), 0u);
  EXPECT_EQ(made.out.find("PRIVATE"), std::string::npos);

  const std::string before = ReadText(out + "/release-private.pem");
  // The same command into the same folder. Overwriting would lose a key that launchers already
  // trust, so the refusal must leave the private file byte for byte as it was.
  const Result again = RunTool({"keygen", "--out", out, "--bits", "3072"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "volmar-release: " + out + "/release-private.pem: already exists; refusing to overwrite a key\n");
  EXPECT_EQ(ReadText(out + "/release-private.pem"), before);
}

TEST_F(ReleaseTool, KeygenRefusesShortAndOversizedKeysWithoutWritingAnything) {
  // 3071 and 16385 lie just outside the two limits. The folder itself must not appear either, so
  // the size has to be checked before anything is made.
  for (const std::string bits : {"2048", "3071", "16385", "99999999"}) {
    const std::string out = dir_ / ("k" + bits);
    const Result r = RunTool({"keygen", "--out", out, "--bits", bits});
    EXPECT_EQ(r.status, 1) << bits;
    EXPECT_NE(r.err.find("the key size must be from 3072 to 16384 bits"), std::string::npos) << r.err;
    EXPECT_FALSE(volmar::ziptest::Exists(out)) << bits;
  }
}

TEST_F(ReleaseTool, AWrongCommandLineGivesTheUsageAndStatusTwo) {
  const std::string setup = NewSetup("s.exe", 7, "1.4.0");
  auto duplicate = SignArgs(setup, dir_ / "e.json");
  // A second --out with another path: an option given twice is a usage error, not a matter of the
  // first or last one winning.
  duplicate.push_back("--out");
  duplicate.push_back(dir_ / "f.json");
  auto badExpiry = SignArgs(setup, dir_ / "e.json");
  // Index 12 is the value of --expires-in. A negative number does not count as a number of
  // seconds, so it gives the usage and not the refusal that "0" gets.
  badExpiry[12] = "-5";
  // The rows cover no command, an unknown one, a missing or empty value, a value that is no
  // number, an unknown option and required options left out.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"release"},
      {"keygen"},
      {"keygen", "--out"},
      {"keygen", "--out", ""},
      {"keygen", "--out", "x", "--bits", "many"},
      {"keygen", "--out", "x", "--colour", "red"},
      {"sign", "--setup", setup},
      duplicate,
      badExpiry,
      {"publish", "--envelope", "e", "--setup", "s", "--root", "r"},
  };
  for (const auto& args : cases) {
    const Result r = RunTool(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err.rfind("usage:\n", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The two sign commands with otherwise complete arguments named this file, and neither may have
  // written it.
  EXPECT_FALSE(volmar::ziptest::Exists(dir_ / "e.json"));
  // Help that was asked for goes to `out` with status 0; the same text after a mistake goes to
  // `err` with status 2.
  const Result help = RunTool({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage:\n", 0), 0u);
}

TEST_F(ReleaseTool, SignWritesADocumentThatTheLauncherAcceptsWithTheShippedSequenceAndVersion) {
  const std::string setup = NewSetup("VOLMAR-Setup.exe", 7, "1.4.0-beta.2");
  const std::string out = dir_ / "current.json";
  const Result r = RunTool(SignArgs(setup, out));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::string envelope = ReadText(out);
  UpdateManifest release;
  // A launcher of release 6 sees an update; one of release 7 sees itself.
  ASSERT_FALSE(volmar::release::Verify(envelope, TrustAt(6, "1.3.0"), kNow + 60, release));
  EXPECT_EQ(release.Sequence, 7u);
  EXPECT_EQ(release.Version, "1.4.0-beta.2");
  EXPECT_EQ(release.Url, kUrl);
  // The document's size and digest must fit the file that was signed. This is the check that a
  // launcher makes after its download.
  EXPECT_FALSE(volmar::release::ValidateFile(setup, release));
  // The same sequence and version as the launcher's own are accepted, so an up-to-date launcher
  // gets no error from the document.
  EXPECT_FALSE(volmar::release::Verify(envelope, TrustAt(7, "1.4.0-beta.2"), kNow + 60, release));
  // It expires when asked.
  const volmar::Error late = volmar::release::Verify(envelope, TrustAt(6, "1.3.0"), kNow + 3600, release);
  // kNow + 3600 is the very second of expiry. The document is already refused then, so the last
  // good second is the one before.
  EXPECT_EQ(late.text(), "Release policy rejected");
}

TEST_F(ReleaseTool, SignOffersTheReleaseToTheGivenShare) {
  const std::string setup = NewSetup("VOLMAR-Setup.exe", 7, "1.4.0");
  const std::string out = dir_ / "current.json";
  // "050" is read as decimal 50 and not as octal. 0 is a share as well: the release is signed and
  // offered to nobody.
  for (const std::string percent : {"0", "5", "100", "050"}) {
    auto args = SignArgs(setup, out);
    args.insert(args.end(), {"--rollout-percent", percent});
    const Result r = RunTool(args);
    ASSERT_EQ(r.status, 0) << percent << ": " << r.err;
    UpdateManifest release;
    ASSERT_FALSE(volmar::release::Verify(ReadText(out), TrustAt(6, "1.3.0"), kNow + 60, release));
    EXPECT_EQ(release.RolloutPercent, std::stoul(percent)) << percent;
  }
  // Without the option the document has no `rollout` at all: launchers of
  // every age read it alike.
  ASSERT_EQ(RunTool(SignArgs(setup, out)).status, 0);
  ReleaseDocument doc;
  ASSERT_FALSE(volmar::release::ReadRelease(ReadText(out), doc));
  // A document without the member reads as 100, so leaving out the option and offering to everyone
  // mean the same.
  EXPECT_EQ(doc.RolloutPercent, 100u);
  const std::string payload = PayloadOf(ReadText(out));
  // Finding the sequence first proves that the payload was decoded; the search for `rollout` would
  // also find nothing in an empty string.
  EXPECT_NE(payload.find("\"sequence\":7"), std::string::npos) << payload;
  EXPECT_EQ(payload.find("rollout"), std::string::npos) << payload;

  // Not a decimal number: the usage; above 100: refused; nothing written.
  std::remove(out.c_str());
  // "1000" belongs to these: four digits get the usage, while "999" below is read as a number and
  // then refused for its range.
  for (const std::string bad : {"-1", "5.0", "+5", " 5", "5%", "1000", "0x10"}) {
    auto args = SignArgs(setup, out);
    args.insert(args.end(), {"--rollout-percent", bad});
    const Result r = RunTool(args);
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.err.rfind("usage:\n", 0), 0u) << bad << ": " << r.err;
  }
  for (const std::string bad : {"101", "999"}) {
    auto args = SignArgs(setup, out);
    args.insert(args.end(), {"--rollout-percent", bad});
    const Result r = RunTool(args);
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.err, "volmar-release: the rollout percent must be from 0 to 100\n");
  }
  // The file was removed before the two loops, so its absence shows that none of their runs wrote
  // one.
  EXPECT_FALSE(volmar::ziptest::Exists(out));
}

TEST_F(ReleaseTool, SignRefusesWhatTheLaunchersWouldRefuseAndWritesNothing) {
  const std::string good = NewSetup("good.exe", 7, "1.4.0");
  const std::string badVersion = NewSetup("version.exe", 7, "1.4");
  // This is 2^53, one above the largest sequence that is allowed.
  const std::string hugeSequence = NewSetup("bigseq.exe", 9007199254740992, "1.4.0");
  const std::string notPe = dir_ / "notpe.exe";
  // The first two bytes are "ZM" and a complete setup program follows. The signature at the start
  // is what has to fail, not the payload.
  WriteText(notPe, "ZM" + SetupProgram(Manifest(7, "1.4.0")));
  const std::string noPayload = dir_ / "nopayload.exe";
  // Starts as a Windows program should, but holds no archive at all.
  WriteText(noPayload, "MZ" + std::string(5000, 'x'));
  const std::string noDigest = dir_ / "nodigest.exe";
  WriteText(noDigest, SetupProgram(Manifest(7, "1.4.0"), false));
  const std::string tiny = dir_ / "tiny.exe";
  WriteText(tiny, "M");
  const std::string huge = dir_ / "huge.exe";
  // The padding alone is 32 MiB, so the file is over the limit by the length of the setup program
  // before it.
  WriteText(huge, SetupProgram(Manifest(7, "1.4.0")) + std::string(32 * 1024 * 1024, '\0'));
  const std::string privateAsPublic = Key("release-public");

  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> change;
    std::string message;  // a part of the one line
  };
  // Gives a change that replaces the value after one option. All other arguments stay good, so
  // each case fails for the reason it names.
  auto set = [](const std::string& option, const std::string& value) {
    return [option, value](std::vector<std::string>& args) {
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == option) args[i + 1] = value;
      }
    };
  };
  // Expiry has two ends: "0" expires at once, and 9007199254740991 seconds added to kNow go past
  // 2^53 - 1. Both get the same message. The last three rows are the document's path and the
  // folders above it, where a setup program would stand in the document's way.
  const std::vector<Case> cases = {
      {"plain http", set("--url", "http://updates.example.test/files/s.exe"), "must be an https address"},
      {"user information", set("--url", "https://u:p@updates.example.test/s.exe"), "must be an https address"},
      {"fragment", set("--url", "https://updates.example.test/s.exe#x"), "must be an https address"},
      {"another host", set("--url", "https://cdn.example.test/s.exe"), "is not on the origin"},
      {"another port", set("--url", "https://updates.example.test:8443/s.exe"), "is not on the origin"},
      {"host in other case", set("--url", "https://Updates.example.test/s.exe"), "is not on the origin"},
      {"unknown channel", set("--channel", "Beta"), "unknown channel \"Beta\""},
      {"no expiry", set("--expires-in", "0"), "the expiry must lie in the future"},
      {"expiry past 2^53", set("--expires-in", "9007199254740991"), "the expiry must lie in the future"},
      {"not a PE file", set("--setup", notPe), "not a Windows program"},
      {"no embedded payload", set("--setup", noPayload), "not a setup program with an embedded payload"},
      {"payload digest not in the program", set("--setup", noDigest), "not a setup program with an embedded payload"},
      {"one byte", set("--setup", tiny), "smaller than 2 bytes"},
      {"over 32 MiB", set("--setup", huge), "larger than the 32 MiB"},
      {"missing setup", set("--setup", dir_ / "absent.exe"), "No such file"},
      {"launcher version form", set("--setup", badVersion), "the launchers would refuse this release: Release policy rejected"},
      {"sequence past 2^53 - 1", set("--setup", hugeSequence), "is outside 1 to 2^53 - 1"},
      {"short key", set("--key", Key("short-private")), "the key has 2048 bits; at least 3072 are required"},
      {"public PEM as private key", set("--key", privateAsPublic), "not an RSA private key in PEM form"},
      {"not a PEM", set("--key", good), "not an RSA private key in PEM form"},
      {"public key of another pair", set("--public-key", Key("other-public")), "does not belong to the private key"},
      {"short public key", set("--public-key", Key("short-public")), "the key has 2048 bits"},
      {"the document's own path", set("--url", "https://updates.example.test/v1/launcher-updates/current"),
       "names the release document or a folder on its path"},
      {"the document's folder", set("--url", "https://updates.example.test/v1/launcher-updates"),
       "names the release document or a folder on its path"},
      {"the service's top folder", set("--url", "https://updates.example.test/v1"),
       "names the release document or a folder on its path"},
  };
  for (const Case& c : cases) {
    // All cases share one output path. None may write it, so a file left by one would fail that
    // case and the ones after it.
    const std::string out = dir_ / "envelope.json";
    auto args = SignArgs(good, out);
    c.change(args);
    const Result r = RunTool(args);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.rfind("volmar-release: ", 0), 0u) << c.name;
    // A refusal is exactly one line, so that a script can log it as it is.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name;
    EXPECT_FALSE(volmar::ziptest::Exists(out)) << c.name;
  }
}

// Given the backup key beside the key the launchers trust, sign takes either
// private key: the document names the id of the one it belongs to and is
// checked against that one's public key, as launchers with both keys check it.
TEST_F(ReleaseTool, SignWithEitherTrustedKeyNamesItsIdAndIsCheckedAgainstItsPublicKey) {
  const std::string setup = NewSetup("VOLMAR-Setup.exe", 7, "1.4.0");
  const std::string out = dir_ / "current.json";
  const std::vector<std::string> backup = {"--backup-public-key", Key("backup-public"), "--backup-key-id",
                                           kBackupKeyId};
  // A launcher that trusts both keys, to set against TrustAt alone, which knows the primary only.
  UpdateTrust both = TrustAt(6, "1.3.0");
  volmar::release::Key backupKey;
  ASSERT_FALSE(volmar::release::ReadPublicKey(Key("backup-public"), backupKey));
  both.Backup = volmar::release::TrustedKey(backupKey.get(), kBackupKeyId);
  struct Row {
    const char* name;
    std::string privateKey;
    std::vector<std::string> extra;
    int status;
    std::string result;  // the document's key id, or the one line of a refusal
  };
  // The refusals fall into two kinds. Status 1 is for keys that do not fit together: a third key,
  // the same id or the same key twice, one that is too short. Status 2 is for one backup option
  // without the other.
  const std::vector<Row> rows = {
      {"the primary, with the backup", Key("release-private"), backup, 0, kKeyId},
      {"the backup", Key("backup-private"), backup, 0, kBackupKeyId},
      {"the primary, without the backup", Key("release-private"), {}, 0, kKeyId},
      {"a third key", Key("other-private"), backup, 1,
       "volmar-release: " + Key("other-private") + ": the private key belongs neither to " + Key("release-public") +
           " nor to " + Key("backup-public") + "\n"},
      {"the backup without the backup options", Key("backup-private"), {}, 1,
       "volmar-release: " + Key("release-public") + ": the public key does not belong to the private key\n"},
      {"the backup under the primary's id", Key("backup-private"),
       {"--backup-public-key", Key("backup-public"), "--backup-key-id", kKeyId}, 1,
       std::string("volmar-release: the backup key id is the key id \"") + kKeyId + "\"\n"},
      {"a short backup key", Key("release-private"),
       {"--backup-public-key", Key("short-public"), "--backup-key-id", kBackupKeyId}, 1,
       "volmar-release: " + Key("short-public") + ": the key has 2048 bits; at least 3072 are required\n"},
      {"the primary's public key as the backup", Key("release-private"),
       {"--backup-public-key", Key("release-public"), "--backup-key-id", kBackupKeyId}, 1,
       "volmar-release: " + Key("release-public") + ": the backup key is the same key as " + Key("release-public") +
           "\n"},
      {"the backup key's id alone", Key("backup-private"), {"--backup-key-id", kBackupKeyId}, 2, "usage:\n"},
      {"the backup key alone", Key("backup-private"), {"--backup-public-key", Key("backup-public")}, 2, "usage:\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An earlier row may have written the document. It is removed so that the check for its
    // absence speaks of this row.
    std::remove(out.c_str());
    auto args = SignArgs(setup, out);
    // Index 4 is the value of --key.
    args[4] = row.privateKey;
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    const Result r = RunTool(args);
    ASSERT_EQ(r.status, row.status) << r.err;
    if (row.status != 0) {
      // For status 2 only the start is compared, as long as `result`, which is the "usage:" line;
      // the refusals of status 1 are compared whole.
      EXPECT_EQ(row.status == 2 ? r.err.substr(0, row.result.size()) : r.err, row.result);
      EXPECT_FALSE(volmar::ziptest::Exists(out));
      continue;
    }
    ReleaseDocument doc;
    ASSERT_FALSE(volmar::release::ReadRelease(ReadText(out), doc));
    EXPECT_EQ(doc.KeyId, row.result);
    UpdateManifest release;
    EXPECT_FALSE(volmar::release::Verify(ReadText(out), both, kNow + 60, release));
    // A launcher without the backup key takes only what the primary signed.
    const volmar::Error alone = volmar::release::Verify(ReadText(out), TrustAt(6, "1.3.0"), kNow + 60, release);
    // An empty text is no error. The launcher judges by the key id first, so a document of the
    // backup key is refused for its id and not for a signature mismatch.
    EXPECT_EQ(alone.text(), row.result == kKeyId ? "" : "Unexpected signing key");
  }
  // Both backup options need the key the launchers trust beside them.
  auto args = SignArgs(setup, out);
  // Drops --public-key and its value, the last two arguments. The assertion after it fails if
  // SignArgs ever ends in something else.
  args.resize(args.size() - 2);
  ASSERT_EQ(args.back(), "https://updates.example.test/");
  args.insert(args.end(), backup.begin(), backup.end());
  const Result r = RunTool(args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("usage:\n", 0), 0u) << r.err;
  EXPECT_FALSE(volmar::ziptest::Exists(out));
}

// sign proves the payload as the setup program would, every entry read and
// checked, but never writes it out: a sign that is killed half-way leaves
// nothing of it in the temporary folder. A watch on that folder sees whatever
// is made in it at any moment of the run, not only what is left at its end.
TEST_F(ReleaseTool, SignProvesThePayloadWithoutWritingAnythingInTheTemporaryFolder) {
  const std::string tmp = dir_ / "tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  // Non-blocking, so that the read at the end of each case returns at once when nothing has
  // happened instead of waiting for an event.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // A file can appear in a folder by being made there or by being moved in, so both are watched.
  ASSERT_GE(::inotify_add_watch(watch, tmp.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  // The temporary folder of the process, for as long as the test runs.
  struct TemporaryFolder {
    explicit TemporaryFolder(const std::string& path) {
      // Copies the old value before setenv, which may make the pointer from getenv invalid.
      if (const char* old = std::getenv("TMPDIR")) before = old;
      ::setenv("TMPDIR", path.c_str(), 1);
    }
    // Runs also when an ASSERT leaves the test early. A variable that was not set before is
    // removed again, which is not the same as setting it to an empty value.
    ~TemporaryFolder() {
      if (before) {
        ::setenv("TMPDIR", before->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
    std::optional<std::string> before;
  } temporaryFolder(tmp);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{watch};

  // Changes one entry of a finished payload, after its manifest was made, so the manifest still
  // describes the original script.
  const auto damaged = [](const std::function<void(volmar::ziptest::TestEntry&)>& change) {
    auto files = volmar::ziptest::ValidPayload({volmar::ziptest::Patterned("client/big.bin", 3 << 20)});
    for (auto& e : files)
      if (e.name == "launcher/PlayerLauncher.ps1") change(e);
    return SetupProgramOf(files);
  };
  struct Case {
    const char* what;
    std::string program;
    std::string err;  // after the setup program's path; "" for a release that is signed
  };
  // The program's digest is taken over the archive as damaged, so the framing is in order in each
  // row. The damage can only be found by reading the entries themselves.
  const Case cases[] = {
      {"a sound payload", SetupProgram(Manifest(7, "1.4.0")), ""},
      {"a damaged CRC-32", damaged([](auto& e) { e.crc = 0x01020304; }),
       R"(: the embedded payload is refused: zip: "launcher/PlayerLauncher.ps1": checksum error)"},
      {"data shorter than declared", damaged([](auto& e) { e.declaredSize = e.data.size() + 1; }),
       R"(: the embedded payload is refused: zip: "launcher/PlayerLauncher.ps1": data is shorter than its declared size)"},
      {"another name in the local header", damaged([](auto& e) { e.localName = "launcher/PlayerLauncher.ps2"; }),
       R"(: the embedded payload is refused: zip: "launcher/PlayerLauncher.ps1": local header names another file)"},
      {"a file that the manifest does not describe",
       damaged([](auto& e) { e.data = volmar::ziptest::ToBytes("Write-Host changed"); }),
       ": the embedded payload is refused: payload integrity mismatch: launcher/PlayerLauncher.ps1"},
  };
  for (const Case& c : cases) {
    const std::string setup = dir_ / "setup.exe";
    const std::string out = dir_ / "envelope.json";
    WriteText(setup, c.program);
    const Result r = RunTool(SignArgs(setup, out));
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
      EXPECT_TRUE(volmar::ziptest::Exists(out)) << c.what;
    } else {
      EXPECT_EQ(r.status, 1) << c.what;
      // Compared whole: the path of the setup program, then the reason with the name of the entry
      // at fault.
      EXPECT_EQ(r.err, "volmar-release: " + setup + c.err + "\n") << c.what;
      EXPECT_FALSE(volmar::ziptest::Exists(out)) << c.what;
    }
    std::remove(out.c_str());
    // Not one entry was made in the temporary folder, not even for a moment.
    alignas(inotify_event) char events[4096];
    // A read without waiting events gives -1. If there are some, the read takes them out of the
    // queue, and the message below names the first.
    const ssize_t n = ::read(watch, events, sizeof events);
    EXPECT_EQ(n, -1) << c.what << ": made in the temporary folder: "
                     << (n > 0 ? reinterpret_cast<const inotify_event*>(events)->name : "");
    // The watch tells what was made during the run; this tells that nothing is left at its end.
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << c.what;
  }

}

// A release offered with deltas from two earlier ones: the document names
// each by its base, in the same order however they were given, and launchers
// take it; publish puts every file where its URL points, status lists them,
// and the deltas of an earlier release stay when the next one is published.
TEST_F(ReleaseTool, DeltasAreSignedPublishedAndToldByStatus) {
  namespace fs = std::filesystem;
  const auto [r7, r8, r9, from7, from8] = ReleasesWithDeltasTo9();
  const std::string url9 = "https://updates.example.test/files/VOLMAR-Setup-9.exe";
  const std::string url7 = "https://updates.example.test/deltas/VOLMAR-Setup-9-from-7.exe";
  const std::string url8 = "https://updates.example.test/deltas/VOLMAR-Setup-9-from-8.exe";
  const std::string envelope = dir_ / "e9.json";
  auto sign = SignArgs(r9.setup, envelope, url9);
  // The delta from 8 is given first, yet the document must list the one from 7 first. The pairs
  // are matched by order: each --delta-url belongs to the --delta in the same position.
  sign.insert(sign.end(), {"--delta", from8, "--delta-url", url8, "--delta", from7, "--delta-url", url7});
  const Result signedWithDeltas = RunTool(sign);
  ASSERT_EQ(signedWithDeltas.status, 0) << signedWithDeltas.err;

  UpdateManifest release;
  // The launcher of release 8, the newer of the two bases, verifies the document with its deltas.
  ASSERT_FALSE(volmar::release::Verify(ReadText(envelope), TrustAt(8, "1.5.0"), kNow + 60, release));
  ASSERT_EQ(release.Deltas.size(), 2u);
  const std::vector<std::tuple<std::string, std::uint64_t, std::string, std::string>> expected = {
      {r7.identity, 7, url7, from7}, {r8.identity, 8, url8, from8}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [identity, sequence, url, path] = expected[i];
    const volmar::release::DeltaOffer& d = release.Deltas[i];
    EXPECT_EQ(d.From, identity) << i;
    EXPECT_EQ(d.Sequence, sequence) << i;
    EXPECT_EQ(d.Url, url) << i;
    EXPECT_EQ(d.Size, volmar::ziptest::ReadFile(path).size()) << i;
    EXPECT_EQ(d.Sha256, DigestOf(ReadText(path))) << i;
    // AsDelta gives ValidateFile the delta's own size and digest, so a downloaded delta is judged
    // by the same check as a full setup program.
    EXPECT_FALSE(volmar::release::ValidateFile(path, release.AsDelta(d))) << i;
    EXPECT_LT(d.Size, release.Size) << i;
  }
  // The other order gives the same document.
  const std::string reordered = dir_ / "e9-reordered.json";
  auto signReordered = SignArgs(r9.setup, reordered, url9);
  signReordered.insert(signReordered.end(),
                       {"--delta", from7, "--delta-url", url7, "--delta", from8, "--delta-url", url8});
  ASSERT_EQ(RunTool(signReordered).status, 0);
  // Whole envelopes can be compared because RS256 signatures have no random part: the same payload
  // and key give the same bytes. A difference would mean that the order of the options got into
  // the payload.
  EXPECT_EQ(ReadText(reordered), ReadText(envelope));

  // Published over release 8: the full setup program and both deltas, then the document.
  const std::string envelope8 = dir_ / "e8.json";
  ASSERT_EQ(RunTool(SignArgs(r8.setup, envelope8, "https://updates.example.test/files/VOLMAR-Setup-8.exe")).status, 0);
  ASSERT_EQ(RunTool(PublishArgs(envelope8, r8.setup)).status, 0);
  auto publish = PublishArgs(envelope, r9.setup);
  publish.insert(publish.end(), {"--delta", from7, "--delta", from8});
  const Result published = RunTool(publish);
  ASSERT_EQ(published.status, 0) << published.err;
  // The list has every file below the root. The lock file stays after a publish, and no temporary
  // file may be among them.
  EXPECT_EQ(volmar::ziptest::ListFiles(root_),
            (std::vector<std::string>{"deltas/VOLMAR-Setup-9-from-7.exe", "deltas/VOLMAR-Setup-9-from-8.exe",
                                      "files/VOLMAR-Setup-8.exe", "files/VOLMAR-Setup-9.exe",
                                      "v1/launcher-updates/.volmar-release.lock", "v1/launcher-updates/current"}));
  EXPECT_EQ(ReadText(root_ + "/deltas/VOLMAR-Setup-9-from-7.exe"), ReadText(from7));
  EXPECT_EQ(ReadText(root_ + "/deltas/VOLMAR-Setup-9-from-8.exe"), ReadText(from8));
  EXPECT_EQ(ReadText(volmar::release::CurrentDocumentPath(root_)), ReadText(envelope));
  // The same again (a fresh expiry, say) finds every file in place and leaves it.
  const auto placed = Snapshot(root_);
  EXPECT_EQ(RunTool(publish).status, 0);
  // Besides the contents this covers the modes, so files that are already in place must not change
  // their permissions either.
  EXPECT_EQ(Snapshot(root_), placed);

  const std::vector<std::string> statusArgs = {"status", "--root", root_, "--public-key", Key("release-public")};
  // Kept apart from the delta lines because the damaged cases below expect the same two parts on
  // `out`.
  const std::string fields = "sequence: 9\nlauncherVersion: 1.6.0\nchannel: beta\nrollout: 100 %\n"
                             "expiresAt: 1800003600 (2027-01-15T09:00:00Z)\n";
  const std::string deltaLines =
      "delta: from sequence 7 (" + r7.identity + "), " + std::to_string(release.Deltas[0].Size) + " bytes, " + url7 +
      "\ndelta: from sequence 8 (" + r8.identity + "), " + std::to_string(release.Deltas[1].Size) + " bytes, " +
      url8 + "\n";
  const Result status = RunTool(statusArgs);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, fields + deltaLines);
  EXPECT_EQ(status.err, "");

  // A delta file missing, changed or a link is a problem as the setup program's would be.
  const std::string placed8 = root_ + "/deltas/VOLMAR-Setup-9-from-8.exe";
  const std::string placed7 = root_ + "/deltas/VOLMAR-Setup-9-from-7.exe";
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<std::string> problems;
  };
  const std::vector<Case> cases = {
      {"a delta deleted", [&] { fs::remove(placed8); },
       {placed8 + ": missing; the delta setup program that the document names must be here"}},
      {"a delta changed", [&] { WriteText(placed8, ReadText(from8) + "x"); },
       {placed8 + ": not the delta setup program that the document names (Invalid setup file)"}},
      {"a delta with one byte changed",
       [&] {
         std::string bytes = ReadText(from8);
         // Flips one bit of the last byte. The size still fits, so only the digest can tell that
         // the file is another.
         bytes.back() ^= 1;
         WriteText(placed8, bytes);
       },
       {placed8 + ": not the delta setup program that the document names (Setup checksum mismatch)"}},
      {"a delta a link",
       [&] {
         fs::remove(placed8);
         fs::create_symlink(from8, placed8);
       },
       {placed8 + ": a symbolic link; refusing to follow it"}},
      {"both deltas gone",
       [&] {
         fs::remove(placed7);
         fs::remove(placed8);
       },
       {placed7 + ": missing; the delta setup program that the document names must be here",
        placed8 + ": missing; the delta setup program that the document names must be here"}},
      {"the delta folder a link",
       [&] {
         // Both deltas lie below this folder, so the same line is expected twice, once for each
         // file that cannot be reached.
         fs::rename(root_ + "/deltas", dir_ / "deltas-elsewhere");
         fs::create_directory_symlink(dir_ / "deltas-elsewhere", root_ + "/deltas");
       },
       {root_ + "/deltas: a symbolic link; refusing to follow it",
        root_ + "/deltas: a symbolic link; refusing to follow it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const Result r = RunTool(statusArgs);
    std::string lines;
    for (const std::string& p : c.problems) lines += "volmar-release: " + p + "\n";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines);
    // Problems go to `err` and change nothing on `out`: the document itself is intact, so its
    // fields and deltas are still listed.
    EXPECT_EQ(r.out, fields + deltaLines);
    // As published again.
    fs::remove_all(root_ + "/deltas");
    // remove_all on a link removes the link and not the folder behind it, so the folder that was
    // moved aside needs a call of its own.
    fs::remove_all(dir_ / "deltas-elsewhere");
    // Publishing the same document again also mends the service: the missing delta files are put
    // back, and the next case starts from a sound root.
    ASSERT_EQ(RunTool(publish).status, 0);
  }

  // Release 10 with a delta from 9: the deltas to 9 are other files, and stay
  // for launchers in the middle of a download; status names the new one only.
  const auto r10 = BulkySetup("s10.exe", 10, "1.7.0");
  const std::string from9 = DeltaSetup("d9.exe", r9.setup, r10.setup);
  const std::string envelope10 = dir_ / "e10.json";
  const std::string url10 = "https://updates.example.test/deltas/VOLMAR-Setup-10-from-9.exe";
  auto sign10 = SignArgs(r10.setup, envelope10, "https://updates.example.test/files/VOLMAR-Setup-10.exe");
  sign10.insert(sign10.end(), {"--delta", from9, "--delta-url", url10});
  ASSERT_EQ(RunTool(sign10).status, 0);
  auto publish10 = PublishArgs(envelope10, r10.setup);
  publish10.insert(publish10.end(), {"--delta", from9});
  const Result published10 = RunTool(publish10);
  ASSERT_EQ(published10.status, 0) << published10.err;
  // Sorted as text, where "10" comes before "9".
  EXPECT_EQ(volmar::ziptest::ListFiles(root_ + "/deltas"),
            (std::vector<std::string>{"VOLMAR-Setup-10-from-9.exe", "VOLMAR-Setup-9-from-7.exe",
                                      "VOLMAR-Setup-9-from-8.exe"}));
  EXPECT_EQ(ReadText(placed7), ReadText(from7));
  const Result status10 = RunTool(statusArgs);
  EXPECT_EQ(status10.status, 0) << status10.err;
  EXPECT_NE(status10.out.find("\ndelta: from sequence 9 (" + r9.identity + "), "), std::string::npos) << status10.out;
  // Five lines of fields and one delta. The deltas to release 9 are still on the disk, but status
  // lists what the document names and not what the folder holds.
  EXPECT_EQ(std::count(status10.out.begin(), status10.out.end(), '\n'), 6) << status10.out;
}

TEST_F(ReleaseTool, SignRefusesADeltaThatLaunchersMustNotTakeAndWritesNothing) {
  const auto [r7, r8, r9, from7, from8] = ReleasesWithDeltasTo9();
  // The same sequence and version as r9 with another note, so its manifest and identity differ. A
  // delta to it would rebuild files that the signed release does not describe.
  const auto rebuilt9 = BulkySetup("r9.exe", 9, "1.6.0", " rebuilt");
  const std::string toRebuilt = DeltaSetup("d8-rebuilt.exe", r8.setup, rebuilt9.setup);
  const std::string to8 = DeltaSetup("d7-to-8.exe", r7.setup, r8.setup);
  // The delta from 8 again with other bytes, and once grown past the full setup program.
  const std::string from8Again = dir_ / "d8-again.exe";
  // Zeros after the end leave the embedded payload and its base as they were and change the file's
  // digest, so it is a different file from the same base.
  WriteText(from8Again, ReadText(from8) + std::string(8, '\0'));
  const std::size_t fullSize = volmar::ziptest::ReadFile(r9.setup).size();
  const std::string oversized = dir_ / "d8-oversized.exe";
  // The padding alone is as long as the full setup program, so the delta is larger by its own
  // original length.
  WriteText(oversized, ReadText(from8) + std::string(fullSize, '\0'));
  const std::size_t oversizedSize = volmar::ziptest::ReadFile(oversized).size();
  const std::string noDigest = dir_ / "d8-nodigest.exe";
  // Frames the archive that DeltaSetup left beside d8.exe once more, this time without the digest
  // text.
  WriteText(noDigest, FramedSetupProgram(volmar::ziptest::ReadFile(dir_ / "d8.exe.zip"), false));
  const std::string notPe = dir_ / "d8-notpe.exe";
  // Swaps the first two bytes and keeps every offset behind them, so the payload is still where it
  // belongs.
  WriteText(notPe, "ZM" + ReadText(from8).substr(2));

  const std::string url9 = "https://updates.example.test/files/VOLMAR-Setup-9.exe";
  const std::string url7 = "https://updates.example.test/files/VOLMAR-Setup-9-from-7.exe";
  const std::string url8 = "https://updates.example.test/files/VOLMAR-Setup-9-from-8.exe";
  std::vector<std::string> nine;
  for (int i = 0; i < 9; ++i) {
    // The nine share a file and a base, yet the expected message is the one about the number: the
    // limit is checked before the bases are compared.
    nine.insert(nine.end(), {"--delta", from7, "--delta-url", url7 + std::to_string(i)});
  }
  // Takes away the option and its value. Sign then holds the delta URL against the origin of the
  // setup URL, so a delta on another port is still refused.
  const auto withoutOrigin = [](std::vector<std::string>& args) {
    const auto at = std::find(args.begin(), args.end(), "--origin");
    args.erase(at, at + 2);
  };
  const auto setupIs = [](const std::string& setup) {
    return [setup](std::vector<std::string>& args) { *(std::find(args.begin(), args.end(), "--setup") + 1) = setup; };
  };
  // The common end of two messages. It starts with the bracket that closes the identity of the
  // release the delta rebuilds, which each case puts in front.
  const std::string to9 = "), not this release: sequence 9 (identity " + r9.identity + ") of " + r9.setup;
  struct Case {
    const char* name;
    std::vector<std::string> deltas;  // after the other options
    std::string message;              // the whole line, after "volmar-release: "
    // Called after the deltas are added, for the cases that need something else altered in the
    // command; null in the others.
    std::function<void(std::vector<std::string>&)> change = nullptr;
  };
  // The messages are compared whole, so they also fix which of two deltas is blamed: the later one
  // is named first, with the one before it as the reference.
  const std::vector<Case> cases = {
      {"a delta to another build of the release", {"--delta", toRebuilt, "--delta-url", url8},
       toRebuilt + ": rebuilds sequence 9 (identity " + rebuilt9.identity + to9},
      {"a delta to an earlier release", {"--delta", to8, "--delta-url", url8},
       to8 + ": rebuilds sequence 8 (identity " + r8.identity + to9},
      {"two deltas from one base", {"--delta", from8, "--delta-url", url8, "--delta", from8Again, "--delta-url", url7},
       from8Again + ": from the same base as " + from8 + " (sequence 8, identity " + r8.identity +
           "); one delta per base"},
      {"one delta twice", {"--delta", from8, "--delta-url", url8, "--delta", from8, "--delta-url", url7},
       from8 + ": from the same base as " + from8 + " (sequence 8, identity " + r8.identity + "); one delta per base"},
      {"a delta larger than the full setup program", {"--delta", oversized, "--delta-url", url8},
       oversized + ": larger (" + std::to_string(oversizedSize) + " bytes) than the full setup program " + r9.setup +
           " (" + std::to_string(fullSize) + " bytes)"},
      {"a full setup program as a delta", {"--delta", r8.setup, "--delta-url", url8},
       r8.setup + ": not a delta setup program: its embedded payload is a full release"},
      {"a delta without its payload's digest", {"--delta", noDigest, "--delta-url", url8},
       noDigest + ": not a setup program with an embedded payload"},
      {"a delta that is no Windows program", {"--delta", notPe, "--delta-url", url8},
       notPe + ": not a Windows program"},
      {"a delta that is not there", {"--delta", dir_ / "absent.exe", "--delta-url", url8},
       "open " + dir_ / "absent.exe" + ": No such file or directory"},
      {"a delta URL over http", {"--delta", from8, "--delta-url", "http://updates.example.test/d.exe"},
       "the delta URL must be an https address with a host, without user information or fragment: "
       "http://updates.example.test/d.exe"},
      {"a delta URL with user information", {"--delta", from8, "--delta-url", "https://u:p@updates.example.test/d.exe"},
       "the delta URL must be an https address with a host, without user information or fragment: "
       "https://u:p@updates.example.test/d.exe"},
      {"a delta URL on another host", {"--delta", from8, "--delta-url", "https://cdn.example.test/d.exe"},
       "the delta URL is not on the origin https://updates.example.test/: https://cdn.example.test/d.exe"},
      {"a delta URL on another port than the setup URL, without --origin",
       {"--delta", from8, "--delta-url", "https://updates.example.test:8443/d.exe"},
       "the delta URL is not on the origin https://updates.example.test/: https://updates.example.test:8443/d.exe",
       withoutOrigin},
      {"a delta URL at the release document",
       {"--delta", from8, "--delta-url", "https://updates.example.test/v1/launcher-updates/current"},
       "the delta URL names the release document or a folder on its path: "
       "https://updates.example.test/v1/launcher-updates/current"},
      {"a delta URL that is the setup URL", {"--delta", from8, "--delta-url", url9},
       "the delta URL names the path of the setup program or of another delta: " + url9},
      {"a delta URL that another delta has",
       {"--delta", from8, "--delta-url", url8, "--delta", from7, "--delta-url", url8},
       "the delta URL names the path of the setup program or of another delta: " + url8},
      {"--delta without --delta-url", {"--delta", from8},
       "each --delta needs its --delta-url and each --delta-url its --delta (1 --delta, 0 --delta-url)"},
      {"--delta-url without --delta", {"--delta", from8, "--delta-url", url8, "--delta-url", url7},
       "each --delta needs its --delta-url and each --delta-url its --delta (1 --delta, 2 --delta-url)"},
      {"nine deltas", nine, "at most 8 deltas may be offered with a release"},
      {"a delta setup program as the full one", {},
       from8 + ": a delta setup program; give it with --delta beside the full setup program", setupIs(from8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ / "envelope.json";
    auto args = SignArgs(r9.setup, out, url9);
    args.insert(args.end(), c.deltas.begin(), c.deltas.end());
    if (c.change) c.change(args);
    const Result r = RunTool(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "volmar-release: " + c.message + "\n");
    EXPECT_FALSE(volmar::ziptest::Exists(out));
  }
  // Each sound delta on its own is signed.
  for (const std::string& delta : {from7, from8}) {
    // Both deltas may use the same URL here, since each is signed in a document of its own. This
    // shows that the refusals above came from the combinations and not from the files.
    auto args = SignArgs(r9.setup, dir_ / "sound.json", url9);
    args.insert(args.end(), {"--delta", delta, "--delta-url", url8});
    const Result r = RunTool(args);
    EXPECT_EQ(r.status, 0) << delta << ": " << r.err;
  }
  // Eight from eight bases are signed; a ninth from a base of its own is one too many.
  std::vector<std::string> eight;
  for (int base = 1; base <= 8; ++base) {
    const std::string n = std::to_string(base);
    const std::string from =
        base == 7 ? r7.setup : base == 8 ? r8.setup : BulkySetup("b" + n + ".exe", base, "0." + n + ".0").setup;
    // Bases 7 and 8 exist already; 1 to 6 are built here with versions from 0.1.0 to 0.6.0. The
    // number added to the URL keeps the eight paths apart.
    eight.insert(eight.end(), {"--delta", DeltaSetup("e" + n + ".exe", from, r9.setup), "--delta-url", url8 + n});
  }
  auto args = SignArgs(r9.setup, dir_ / "eight.json", url9);
  args.insert(args.end(), eight.begin(), eight.end());
  const Result r = RunTool(args);
  ASSERT_EQ(r.status, 0) << r.err;
  UpdateManifest release;
  ASSERT_FALSE(volmar::release::Verify(ReadText(dir_ / "eight.json"), TrustAt(8, "1.5.0"), kNow + 60, release));
  EXPECT_EQ(release.Deltas.size(), 8u);
  // A base is told by its identity and not by its sequence, so this other build of release 8 is a
  // base of its own. The refusal then has to come from the limit of eight.
  const auto rebuilt8 = BulkySetup("r8.exe", 8, "1.5.0", " rebuilt");
  args.insert(args.end(), {"--delta", DeltaSetup("e9.exe", rebuilt8.setup, r9.setup), "--delta-url", url7});
  *(std::find(args.begin(), args.end(), "--out") + 1) = dir_ / "nine.json";
  const Result nineBases = RunTool(args);
  EXPECT_EQ(nineBases.status, 1);
  // Nine different bases give the same answer as the nine copies above.
  EXPECT_EQ(nineBases.err, "volmar-release: at most 8 deltas may be offered with a release\n");
  EXPECT_FALSE(volmar::ziptest::Exists(dir_ / "nine.json"));
}

TEST_F(ReleaseTool, FindsTheEmbeddedArchiveBehindANestedOne) {
  // An archive inside the payload carries end records of its own.
  const Bytes inner = volmar::ziptest::BuildZip({volmar::ziptest::TestEntry("a.txt", "a")});
  auto files = volmar::ziptest::RequiredFiles();
  volmar::ziptest::TestEntry nested("vendor/inner.zip", std::string(inner.begin(), inner.end()));
  // Stored and not deflated, so the bytes of the inner archive, its end record included, stand
  // unaltered inside the outer one.
  nested.method = 0;
  files.push_back(nested);
  // The manifest is made before the call adds it, so it lists the nested archive but not itself.
  files.push_back(volmar::ziptest::TestEntry("volmar-payload.json", volmar::ziptest::ManifestFor(files)));
  const Bytes zip = volmar::ziptest::BuildZip(files);
  // Here the archive starts at offset 16 and not at 64 as in FramedSetupProgram, so the search may
  // not count on a fixed place.
  std::string program = "MZ" + std::string(14, '\0') + std::string(zip.begin(), zip.end());
  while (program.size() % 8 != 0) program.push_back('\0');
  for (int i = 0; i < 8; ++i) program.push_back(static_cast<char>((zip.size() >> (8 * i)) & 0xff));
  volmar::Sha256 hash;
  hash.update(zip);
  const auto d = hash.finish();
  // The bare hex digits without the "digest=" in front: what has to be found is the digest, not
  // the label.
  program += volmar::release::LowerHex(d);
  // Only a view of the string's memory, so the byte that is flipped below shows through it without
  // building a new span.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(program.data()), program.size());
  std::span<const std::uint8_t> found;
  ASSERT_FALSE(volmar::release::FindEmbeddedPayload(bytes, found));
  EXPECT_EQ(Bytes(found.begin(), found.end()), zip);

  // Without the length behind it, nothing counts as embedded.
  program[16 + zip.size() + (8 - (16 + zip.size()) % 8) % 8] ^= 1;
  std::span<const std::uint8_t> none;
  EXPECT_TRUE(volmar::release::FindEmbeddedPayload(bytes, none));
}

TEST_F(ReleaseTool, PublishPutsTheSetupProgramAtItsUrlAndTheDocumentLast) {
  const std::string setup = NewSetup("s7.exe", 7, "1.4.0");
  const std::string envelope = dir_ / "e7.json";
  ASSERT_EQ(RunTool(SignArgs(setup, envelope)).status, 0);
  const Result r = RunTool(PublishArgs(envelope, setup));
  ASSERT_EQ(r.status, 0) << r.err;
  // The path of the URL becomes the path below the root, and the document gets its fixed place.
  // The third file is the lock, which stays for the next publish.
  EXPECT_EQ(volmar::ziptest::ListFiles(root_),
            (std::vector<std::string>{"files/VOLMAR-Setup-7.exe", "v1/launcher-updates/.volmar-release.lock",
                                      "v1/launcher-updates/current"}));
  // The bytes must be those that were signed, since launchers compare the download with the digest
  // in the document.
  EXPECT_EQ(ReadText(root_ + "/files/VOLMAR-Setup-7.exe"), ReadText(setup));
  EXPECT_EQ(ReadText(volmar::release::CurrentDocumentPath(root_)), ReadText(envelope));
  // The same release again (a fresh expiry, say) is fine.
  EXPECT_EQ(RunTool(PublishArgs(envelope, setup)).status, 0);

  // A newer release replaces the document; the older file stays for launchers
  // in the middle of a download.
  const std::string setup8 = NewSetup("s8.exe", 8, "1.5.0");
  const std::string envelope8 = dir_ / "e8.json";
  ASSERT_EQ(RunTool(SignArgs(setup8, envelope8, "https://updates.example.test/files/VOLMAR-Setup-8.exe")).status, 0);
  // Release 8 has a URL of its own. Under the URL of release 7 it would be refused, since publish
  // does not replace a file that differs.
  ASSERT_EQ(RunTool(PublishArgs(envelope8, setup8)).status, 0);
  EXPECT_EQ(ReadText(volmar::release::CurrentDocumentPath(root_)), ReadText(envelope8));
  EXPECT_EQ(volmar::ziptest::ListFiles(root_),
            (std::vector<std::string>{"files/VOLMAR-Setup-7.exe", "files/VOLMAR-Setup-8.exe",
                                      "v1/launcher-updates/.volmar-release.lock", "v1/launcher-updates/current"}));
}

// Widening, narrowing and halting a release: the same release signed with
// another share and published again; `status` tells what is offered.
TEST_F(ReleaseTool, ARolloutIsWidenedAndHaltedByPublishingTheSameReleaseAgain) {
  // The root does not exist yet. Status says so with a line of its own and must not be taken for a
  // service in order.
  const std::string statusNothing = "volmar-release: nothing is published under " + root_ + " (no " +
                                    volmar::release::CurrentDocumentPath(root_) + ")\n";
  const Result none = RunTool({"status", "--root", root_});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, statusNothing);
  EXPECT_EQ(none.out, "");

  const std::string setup = NewSetup("s8.exe", 8, "1.5.0");
  const std::string url = "https://updates.example.test/files/VOLMAR-Setup-8.exe";
  // The empty string stands for a signing without the option, which offers to everyone. The steps
  // go up, down to a halt and up again, so the share may move in either direction.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"5", "5 %"}, {"50", "50 %"}, {"0", "0 %"}, {"", "100 %"}};
  for (const auto& [percent, shown] : steps) {
    SCOPED_TRACE(percent);
    const std::string envelope = dir_ / ("e8-" + percent + ".json");
    auto sign = SignArgs(setup, envelope, url);
    if (!percent.empty()) sign.insert(sign.end(), {"--rollout-percent", percent});
    ASSERT_EQ(RunTool(sign).status, 0);
    const Result published = RunTool(PublishArgs(envelope, setup));
    ASSERT_EQ(published.status, 0) << published.err;
    // The sequence is 8 in each step, and the new document still takes the place of the old one.
    // That is allowed because version and setup program stay the same.
    EXPECT_EQ(ReadText(volmar::release::CurrentDocumentPath(root_)), ReadText(envelope));
    EXPECT_EQ(volmar::ziptest::ListFiles(root_),
              (std::vector<std::string>{"files/VOLMAR-Setup-8.exe", "v1/launcher-updates/.volmar-release.lock",
                                        "v1/launcher-updates/current"}));

    // No public key is given: the fields can be shown without one, and the signature is checked
    // only when --public-key is there.
    const Result status = RunTool({"status", "--root", root_}, kNow + 60);
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "sequence: 8\nlauncherVersion: 1.5.0\nchannel: beta\nrollout: " + shown +
                              "\nexpiresAt: 1800003600 (2027-01-15T09:00:00Z)\n");
  }
  const Result late = RunTool({"status", "--root", root_}, kNow + 3600);
  // At the very second of expiry status reports a problem, but still prints the fields, the expiry
  // marked on its line.
  EXPECT_EQ(late.status, 1);
  EXPECT_NE(late.out.find("expiresAt: 1800003600 (2027-01-15T09:00:00Z), expired\n"), std::string::npos)
      << late.out;
  EXPECT_EQ(late.err, "volmar-release: " + volmar::release::CurrentDocumentPath(root_) +
                          ": expired; launchers refuse it until the release is signed and published anew\n");

  // A document that cannot be read is told as such.
  WriteText(volmar::release::CurrentDocumentPath(root_), "{\"algorithm\": \"RS256\"}");
  const Result broken = RunTool({"status", "--root", root_});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "volmar-release: " + volmar::release::CurrentDocumentPath(root_) +
                            ": the published document cannot be read (Missing release field)\n");
  // Nothing could be read from the document, so there are no fields to show; this differs from an
  // expired one.
  EXPECT_EQ(broken.out, "");
}

// Status as a check after every publish and from monitoring: every problem
// that keeps launchers from the release is a line of its own and exit 1.
TEST_F(ReleaseTool, StatusTellsEachProblemThatKeepsLaunchersFromTheRelease) {
  namespace fs = std::filesystem;
  const auto [setup8, envelope8, sequence8] = Signed(8, "1.5.0");
  ASSERT_EQ(RunTool(PublishArgs(envelope8, setup8)).status, 0);
  const std::string current = volmar::release::CurrentDocumentPath(root_);
  const std::string placed = root_ + "/files/VOLMAR-Setup-8.exe";
  // Only with the key can status tell whether the signature is good, so the cases about the
  // signature use these arguments.
  const std::vector<std::string> withKey = {"status", "--root", root_, "--public-key", Key("release-public")};
  const Result sound = RunTool(withKey);
  EXPECT_EQ(sound.status, 0) << sound.err;
  EXPECT_EQ(sound.err, "");

  const std::string good = ReadText(current);
  std::string flipped = good;
  // The searched text has 13 characters, so adding 14 gives the second character of the signature.
  // Exchanging it for A or B keeps the base64 readable, and the failure comes from the signature
  // and not from the form.
  const std::size_t at = flipped.find("\"signature\":\"") + 14;
  flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<std::string> args;
    std::vector<std::string> problems;  // one line each, in this order
    bool printed;                       // the document's fields still shown
  };
  // The last case has three problems at once and expects all of them in this order: expiry,
  // signature, setup file. Status goes on after the first one.
  const std::vector<Case> cases = {
      {"a signature flipped", [&] { WriteText(current, flipped); }, withKey,
       {current + ": the launchers would refuse this document: Release signature mismatch"}, true},
      {"the setup program deleted", [&] { fs::remove(placed); }, {"status", "--root", root_},
       {placed + ": missing; the setup program that the document names must be here"}, true},
      {"the setup program changed", [&] { WriteText(placed, ReadText(setup8) + "x"); }, {"status", "--root", root_},
       {placed + ": not the setup program that the document names (Invalid setup file)"}, true},
      {"the setup program a link",
       [&] {
         fs::remove(placed);
         fs::create_symlink(setup8, placed);
       },
       {"status", "--root", root_}, {placed + ": a symbolic link; refusing to follow it"}, true},
      {"the document a link",
       [&] {
         fs::remove(current);
         fs::create_symlink(envelope8, current);
       },
       {"status", "--root", root_},
       {current + ": the published document cannot be read (" + current + ": a symbolic link; refusing to follow it)"},
       false},
      {"expired, unsigned and missing at once",
       [&] {
         WriteText(current, flipped);
         fs::remove(placed);
       },
       withKey,
       {current + ": expired; launchers refuse it until the release is signed and published anew",
        current + ": the launchers would refuse this document: Release signature mismatch",
        placed + ": missing; the setup program that the document names must be here"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before it is written, since the case before may have left a link here, and WriteText
    // would write through it into the envelope.
    fs::remove(current);
    WriteText(current, good);
    // copy_file fails when the target exists, so the old file or link has to go first.
    fs::remove(placed);
    fs::copy_file(setup8, placed);
    c.damage();
    // The case is known by the start of its name; renaming it would let it run before the expiry.
    const bool late = std::string(c.name).rfind("expired", 0) == 0;
    const Result r = RunTool(c.args, late ? kNow + 3600 : kNow);
    EXPECT_EQ(r.status, 1);
    std::string lines;
    for (const std::string& p : c.problems) lines += "volmar-release: " + p + "\n";
    EXPECT_EQ(r.err, lines);
    // The fields are printed unless the document itself could not be read.
    EXPECT_EQ(r.out.rfind("sequence: 8\n", 0) == 0, c.printed) << r.out;
  }
}

TEST_F(ReleaseTool, PublishRefusesAndLeavesTheServiceAsItWas) {
  const std::string setup8 = NewSetup("s8.exe", 8, "1.5.0");
  const std::string envelope8 = dir_ / "e8.json";
  ASSERT_EQ(RunTool(SignArgs(setup8, envelope8, "https://updates.example.test/files/VOLMAR-Setup-8.exe")).status, 0);
  ASSERT_EQ(RunTool(PublishArgs(envelope8, setup8)).status, 0);
  // Modes, contents and links of the whole service after a sound publish of release 8. Each
  // refusal below is held against it.
  const auto before = Snapshot(root_);

  const std::string setup7 = NewSetup("s7.exe", 7, "1.4.0");
  const std::string envelope7 = dir_ / "e7.json";
  ASSERT_EQ(RunTool(SignArgs(setup7, envelope7)).status, 0);
  const std::string other8 = NewSetup("o8.exe", 8, "1.5.1");
  const std::string otherEnvelope8 = dir_ / "o8.json";
  ASSERT_EQ(RunTool(SignArgs(other8, otherEnvelope8, "https://updates.example.test/files/other-8.exe")).status, 0);
  // The same sequence and version, but another program (rebuilt, say).
  const std::string rebuilt8 = dir_ / "r8.exe";
  // Bytes after the end leave the embedded manifest as it was: still sequence 8 and version 1.5.0,
  // but another digest for the program.
  WriteText(rebuilt8, ReadText(setup8) + "rebuilt");
  const std::string rebuiltEnvelope8 = dir_ / "r8.json";
  ASSERT_EQ(RunTool(SignArgs(rebuilt8, rebuiltEnvelope8, "https://updates.example.test/files/rebuilt-8.exe")).status,
            0);
  const std::string setup9 = NewSetup("s9.exe", 9, "1.6.0");
  const std::string traversal = dir_ / "t9.json";
  // Sign accepts this path because its origin is right. Only publish has to make a file of it, and
  // following the dots would lead out of the root.
  ASSERT_EQ(RunTool(SignArgs(setup9, traversal, "https://updates.example.test/files/../../x.exe")).status, 0);
  const std::string escaped = dir_ / "x9.json";
  // The same climb in escaped form: %2e%2e is ".." once it is decoded.
  ASSERT_EQ(RunTool(SignArgs(setup9, escaped, "https://updates.example.test/files/%2e%2e/x.exe")).status, 0);
  // Sign refuses this URL, so the document is made by hand to show that publish checks for itself.
  const std::string self = HandSigned("self9.json", setup9, 9, "1.6.0", "https://updates.example.test/v1/launcher-updates/current");
  const std::string occupied = dir_ / "occ9.json";
  // The file of release 8 is already at this path. Replacing it would break the downloads of
  // launchers that hold the older document.
  ASSERT_EQ(RunTool(SignArgs(setup9, occupied, "https://updates.example.test/files/VOLMAR-Setup-8.exe")).status, 0);
  const std::string envelope9 = dir_ / "e9.json";
  ASSERT_EQ(RunTool(SignArgs(setup9, envelope9, "https://updates.example.test/files/VOLMAR-Setup-9.exe")).status, 0);
  const std::string garbage = dir_ / "garbage.json";
  WriteText(garbage, "{\"algorithm\": \"RS256\"}");
  // Documents that launchers on the published release 8 (beta, 1.5.0) would
  // refuse, though each is sound on its own: a forgotten version bump, another
  // channel, another origin.
  const std::string sameVersion9 = NewSetup("v9.exe", 9, "1.5.0");
  const std::string sameVersionEnvelope9 = dir_ / "v9.json";
  ASSERT_EQ(RunTool(SignArgs(sameVersion9, sameVersionEnvelope9, "https://updates.example.test/files/v9.exe")).status,
            0);
  const std::string alphaEnvelope9 = dir_ / "a9.json";
  auto signAlpha = SignArgs(setup9, alphaEnvelope9, "https://updates.example.test/files/a9.exe");
  *(std::find(signAlpha.begin(), signAlpha.end(), "--channel") + 1) = "alpha";
  ASSERT_EQ(RunTool(signAlpha).status, 0);
  const std::string movedEnvelope9 = dir_ / "m9.json";
  // The origin given to sign is changed along with the URL, so the document is sound by itself and
  // differs only from what is published.
  auto signMoved = SignArgs(setup9, movedEnvelope9, "https://cdn.example.test/files/m9.exe");
  *(std::find(signMoved.begin(), signMoved.end(), "--origin") + 1) = "https://cdn.example.test/";
  ASSERT_EQ(RunTool(signMoved).status, 0);
  // Release 9 offered with a delta from 7 (a release never published here),
  // each document with the delta at another URL.
  const auto bulky7 = BulkySetup("b7.exe", 7, "1.4.0");
  const auto bulky9 = BulkySetup("b9.exe", 9, "1.6.0");
  const std::string delta9 = DeltaSetup("b9-from-7.exe", bulky7.setup, bulky9.setup);
  // The documents share the setup program and its URL and differ in the delta's URL, so what
  // publish objects to is the delta's path.
  const auto signWithDelta = [&](const std::string& name, const std::string& deltaUrl) {
    const std::string out = dir_ / name;
    auto args = SignArgs(bulky9.setup, out, "https://updates.example.test/files/VOLMAR-Setup-9.exe");
    args.insert(args.end(), {"--delta", delta9, "--delta-url", deltaUrl});
    EXPECT_EQ(RunTool(args).status, 0) << name;
    return out;
  };
  const std::string deltaUrl = "https://updates.example.test/files/VOLMAR-Setup-9-from-7.exe";
  const std::string withDelta9 = signWithDelta("d9.json", deltaUrl);
  const std::string deltaOnPublished9 =
      signWithDelta("dp9.json", "https://updates.example.test/files/VOLMAR-Setup-8.exe");
  const std::string deltaTraversal9 = signWithDelta("dt9.json", "https://updates.example.test/files/../x.exe");
  // sign never names one path twice; another tool might.
  const std::string deltaAtSetupPath9 = HandSigned(
      "ds9.json", bulky9.setup, 9, "1.6.0", "https://updates.example.test/files/VOLMAR-Setup-9.exe",
      "[{\"from\":\"" + bulky7.identity + "\",\"sequence\":7,\"url\":\"https://updates.example.test/files/"
      "VOLMAR-Setup-9.exe\",\"sha256\":\"" + DigestOf(ReadText(delta9)) + "\",\"size\":" +
          std::to_string(ReadText(delta9).size()) + "}]");
  // Gives --delta once for each file in the list, so a case can leave the delta out, add one too
  // many or repeat it.
  const auto publishWithDeltas = [&](const std::string& envelope, const std::vector<std::string>& deltas) {
    auto args = PublishArgs(envelope, bulky9.setup);
    for (const std::string& d : deltas) args.insert(args.end(), {"--delta", d});
    return args;
  };

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  auto publishOther = PublishArgs(envelope9, setup9);
  // The last argument is the public key's path. The document is sound, but it is held against a
  // stranger's key.
  publishOther.back() = Key("other-public");
  // A new release is judged against the published one as its launchers would judge it: a higher
  // sequence is not enough when version, channel or origin would make them refuse it.
  const std::vector<Case> cases = {
      {"lower sequence", PublishArgs(envelope7, setup7), "sequence 7 is lower than the published 8"},
      {"same sequence, another version", PublishArgs(otherEnvelope8, other8),
       "sequence 8 is already published for version 1.5.0"},
      {"same sequence and version, another setup program", PublishArgs(rebuiltEnvelope8, rebuilt8),
       "sequence 8 is already published with another setup program"},
      {"another setup file", PublishArgs(envelope9, setup8), "not the setup program that the document names"},
      {"expired", PublishArgs(envelope9, setup9), "the launchers would refuse this document: Release policy rejected"},
      {"signed by another key", publishOther, "Release signature mismatch"},
      {"dot segments", PublishArgs(traversal, setup9), "cannot be published as a file"},
      {"escapes", PublishArgs(escaped, setup9), "cannot be published as a file"},
      {"the document's own path", PublishArgs(self, setup9), "names the release document or a folder on its path"},
      {"a different file at the path", PublishArgs(occupied, setup9), "already holds another file"},
      {"not a release document", PublishArgs(garbage, setup9), "not a release document: Missing release field"},
      {"a newer sequence with the published version", PublishArgs(sameVersionEnvelope9, sameVersion9),
       "sequence 9 has the launcher version 1.5.0 of the published release (sequence 8): its launchers would "
       "refuse a newer release with their own version; raise the version"},
      {"another channel", PublishArgs(alphaEnvelope9, setup9),
       "channel alpha differs from the published release (sequence 8)'s channel beta"},
      {"another origin", PublishArgs(movedEnvelope9, setup9),
       "the setup URL's origin https://cdn.example.test/ differs from the published release (sequence 8)'s origin "
       "https://updates.example.test/"},
      {"a delta that the document offers not given", publishWithDeltas(withDelta9, {}),
       "the document offers the delta from sequence 7 at " + deltaUrl +
           ": give its delta setup program with --delta"},
      {"a file that the document offers no delta for", publishWithDeltas(withDelta9, {delta9, bulky7.setup}),
       bulky7.setup + ": not a delta setup program that the document offers (sha256 " +
           DigestOf(ReadText(bulky7.setup)) + ")"},
      {"one delta given twice", publishWithDeltas(withDelta9, {delta9, delta9}),
       delta9 + ": the same delta setup program as " + delta9},
      {"a delta URL at a published setup program", publishWithDeltas(deltaOnPublished9, {delta9}),
       root_ + "/files/VOLMAR-Setup-8.exe: already holds another file (Invalid setup file); refusing to replace it"},
      {"a delta URL with dot segments", publishWithDeltas(deltaTraversal9, {delta9}),
       "the envelope's delta URL path holds a segment that cannot be published as a file: "
       "https://updates.example.test/files/../x.exe"},
      {"a delta at the setup program's path", publishWithDeltas(deltaAtSetupPath9, {delta9}),
       root_ + "/files/VOLMAR-Setup-9.exe: the document names this path for two setup programs"},
  };
  for (const Case& c : cases) {
    // Release 9 is in order at kNow; the case "expired" runs the same command at the second of
    // expiry.
    const std::int64_t now = std::string(c.name) == "expired" ? kNow + 3600 : kNow;
    const Result r = RunTool(c.args, now);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    // Compares the whole tree, so temporary files, new empty folders and changed modes count as
    // well as the document.
    EXPECT_EQ(Snapshot(root_), before) << c.name;
    EXPECT_EQ(ReadText(volmar::release::CurrentDocumentPath(root_)), ReadText(envelope8)) << c.name;
  }
}

// Each case on a root of its own, beside a folder outside it that a link
// could lead to: every refusal comes before the first write, so neither
// changes in any way.
TEST_F(ReleaseTool, PublishRefusesBeforeWritingAnythingAndLeavesTheRootAsItWas) {
  namespace fs = std::filesystem;
  const auto [setup9, envelope9, sequence9] = Signed(9, "1.6.0");
  // Both paths would put the setup program where a folder of the document has to be. Sign refuses
  // them, so these documents are made by hand.
  const std::string documentFolder =
      HandSigned("folder9.json", setup9, 9, "1.6.0", "https://updates.example.test/v1/launcher-updates");
  const std::string topFolder = HandSigned("top9.json", setup9, 9, "1.6.0", "https://updates.example.test/v1");
  const std::string envelope8 = Signed(8, "1.5.0").envelope;
  // Release 9 with a delta from 7, served from a folder of its own.
  const auto bulky7 = BulkySetup("b7.exe", 7, "1.4.0");
  const auto bulky9 = BulkySetup("b9.exe", 9, "1.6.0");
  const std::string delta9 = DeltaSetup("b9-from-7.exe", bulky7.setup, bulky9.setup);
  const std::string withDelta9 = dir_ / "d9.json";
  auto sign = SignArgs(bulky9.setup, withDelta9, "https://updates.example.test/files/VOLMAR-Setup-9.exe");
  sign.insert(sign.end(),
              {"--delta", delta9, "--delta-url", "https://updates.example.test/deltas/VOLMAR-Setup-9-from-7.exe"});
  ASSERT_EQ(RunTool(sign).status, 0);

  struct Case {
    const char* name;
    std::function<void(const std::string& root, const std::string& outside)> prepare;
    std::string envelope;
    // An empty message marks the cases where another file is already at the path; for these only a
    // part of the line is compared.
    std::string message;  // the whole line, after "<root>" in it is filled in
    std::string setup = "";                // the full setup program when not setup9
    std::vector<std::string> deltas = {};  // the delta setup programs given
  };
  const auto folders = [](std::vector<std::string> paths) {
    return [paths](const std::string& root, const std::string&) {
      for (const std::string& p : paths) fs::create_directories(root + p);
    };
  };
  // Makes the folders above the path as real ones, then puts a link to the outside folder there,
  // so a publish that followed it would write outside the root.
  const auto linked = [](const std::string& at) {
    return [at](const std::string& root, const std::string& outside) {
      fs::create_directories(fs::path(root + at).parent_path());
      fs::create_directory_symlink(outside, root + at);
    };
  };
  // A link below the root to a copy of `source` outside it.
  const auto fileLinked = [](const std::string& source, const std::string& at) {
    return [source, at](const std::string& root, const std::string& outside) {
      fs::create_directories(fs::path(root + at).parent_path());
      // The copy has the same bytes as the file to be published. The refusal therefore comes from
      // the link alone and not from other contents behind it.
      fs::copy_file(source, outside + "/linked");
      fs::create_symlink(outside + "/linked", root + at);
    };
  };
  const std::vector<Case> cases = {
      {"the document's folder as the setup URL, no root yet", [](const std::string&, const std::string&) {},
       documentFolder,
       "the setup URL names the release document or a folder on its path: "
       "https://updates.example.test/v1/launcher-updates"},
      {"the service's top folder as the setup URL, empty root", folders({""}), topFolder,
       "the setup URL names the release document or a folder on its path: https://updates.example.test/v1"},
      {"a file where the document's folder goes",
       [](const std::string& root, const std::string&) {
         fs::create_directories(root);
         WriteText(root + "/v1", "not a folder");
       },
       envelope9, "<root>/v1: not a folder"},
      {"a file where the setup folder goes",
       [](const std::string& root, const std::string&) {
         fs::create_directories(root);
         WriteText(root + "/files", "not a folder");
       },
       envelope9, "<root>/files: not a folder"},
      {"a folder at the document's path", folders({"/v1/launcher-updates/current"}), envelope9,
       "<root>/v1/launcher-updates/current: not a regular file"},
      {"another file at the setup path, no document yet",
       [](const std::string& root, const std::string&) {
         fs::create_directories(root + "/files");
         WriteText(root + "/files/VOLMAR-Setup-9.exe", "MZ another program");
       },
       envelope9, ""},
      {"the setup folder is a link", linked("/files"), envelope9,
       "<root>/files: a symbolic link; refusing to follow it"},
      {"the service's top folder is a link", linked("/v1"), envelope9,
       "<root>/v1: a symbolic link; refusing to follow it"},
      {"the document's folder is a link", linked("/v1/launcher-updates"), envelope9,
       "<root>/v1/launcher-updates: a symbolic link; refusing to follow it"},
      {"the setup program is a link to this very file", fileLinked(setup9, "/files/VOLMAR-Setup-9.exe"), envelope9,
       "<root>/files/VOLMAR-Setup-9.exe: a symbolic link; refusing to follow it"},
      {"the document is a link", fileLinked(envelope8, "/v1/launcher-updates/current"), envelope9,
       "<root>/v1/launcher-updates/current: a symbolic link; refusing to follow it"},
      {"a file where the delta's folder goes",
       [](const std::string& root, const std::string&) {
         fs::create_directories(root);
         WriteText(root + "/deltas", "not a folder");
       },
       withDelta9, "<root>/deltas: not a folder", bulky9.setup, {delta9}},
      {"another file at the delta's path",
       [](const std::string& root, const std::string&) {
         fs::create_directories(root + "/deltas");
         WriteText(root + "/deltas/VOLMAR-Setup-9-from-7.exe", "MZ another program");
       },
       withDelta9, "", bulky9.setup, {delta9}},
      {"the delta's folder is a link", linked("/deltas"), withDelta9,
       "<root>/deltas: a symbolic link; refusing to follow it", bulky9.setup, {delta9}},
      {"the delta is a link to this very file", fileLinked(delta9, "/deltas/VOLMAR-Setup-9-from-7.exe"), withDelta9,
       "<root>/deltas/VOLMAR-Setup-9-from-7.exe: a symbolic link; refusing to follow it", bulky9.setup, {delta9}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a place with the service and the outside folder side by side, so one snapshot
    // of it covers both.
    const std::string place = dir_ / ("case-" + std::to_string(++n));
    const std::string root = place + "/service";
    fs::create_directories(place + "/outside");
    c.prepare(root, place + "/outside");
    const auto before = Snapshot(place);
    // Builds the same command for either document, so the run after the obstacle is gone differs
    // as little as possible from the refused one.
    const auto argsFor = [&](const std::string& envelope) {
      auto args = PublishArgsInto(root, envelope, c.setup.empty() ? setup9 : c.setup);
      for (const std::string& d : c.deltas) args.insert(args.end(), {"--delta", d});
      return args;
    };
    const Result r = RunTool(argsFor(c.envelope));
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    std::string message = c.message;
    // The placeholder has 6 characters. The real root differs from case to case and is only known
    // here.
    if (message.rfind("<root>", 0) == 0) message = root + message.substr(6);
    if (c.message.empty()) {
      EXPECT_NE(r.err.find("already holds another file"), std::string::npos) << c.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, "volmar-release: " + message + "\n") << c.name;
    }
    EXPECT_EQ(Snapshot(place), before) << c.name;
    // With the obstacle gone the same publish goes through.
    fs::remove_all(root);
    // Cases without deltas switch to envelope9, since two of them fail for the URL in their own
    // document. The others keep theirs, which is sound.
    EXPECT_EQ(RunTool(argsFor(c.deltas.empty() ? envelope9 : c.envelope)).status, 0) << c.name;
  }
  // Only what lies below the root counts: the root itself may be a link.
  const std::string linkedRoot = dir_ / "linked-service";
  fs::create_directory(dir_ / "real-service");
  fs::create_directory_symlink(dir_ / "real-service", linkedRoot);
  // The check for links starts below the root, so a service may be reached through a link that its
  // operator made.
  EXPECT_EQ(RunTool(PublishArgsInto(linkedRoot, envelope9, setup9)).status, 0);
  EXPECT_EQ(ReadText(dir_ / "real-service/files/VOLMAR-Setup-9.exe"), ReadText(setup9));
}

// A publish that fails after it has placed setup programs (a file put in the
// way of the next one meanwhile, a document that cannot be put in place)
// takes away every file and folder that it added: the service is as it was.
TEST_F(ReleaseTool, APublishThatFailsAfterPlacingFilesTakesThemAway) {
  namespace fs = std::filesystem;
  const auto [r7, r8, r9, from7, from8] = ReleasesWithDeltasTo9();
  const std::string envelope8 = dir_ / "e8.json";
  ASSERT_EQ(RunTool(SignArgs(r8.setup, envelope8, "https://updates.example.test/files/VOLMAR-Setup-8.exe")).status, 0);
  ASSERT_EQ(RunTool(PublishArgs(envelope8, r8.setup)).status, 0);
  const std::string envelope9 = dir_ / "e9.json";
  auto sign = SignArgs(r9.setup, envelope9, "https://updates.example.test/files/VOLMAR-Setup-9.exe");
  // The first delta in folders that the publish makes, the second beside the full setup program.
  sign.insert(sign.end(), {"--delta", from7, "--delta-url", "https://updates.example.test/deltas/9/from-7.exe",
                           "--delta", from8, "--delta-url",
                           "https://updates.example.test/files/VOLMAR-Setup-9-from-8.exe"});
  ASSERT_EQ(RunTool(sign).status, 0);
  const auto before = Snapshot(root_);

  const std::string current = volmar::release::CurrentDocumentPath(root_);
  const std::string setupTarget = root_ + "/files/VOLMAR-Setup-9.exe";
  const std::string lastDelta = root_ + "/files/VOLMAR-Setup-9-from-8.exe";
  struct Case {
    const char* name;
    std::function<void(volmar::release::PublishRequest&)> trouble;
    std::string error;
    std::function<void()> clear;  // takes away what the trouble itself made
  };
  const std::vector<Case> cases = {
      {"a file in the way of the last delta",
       [&](volmar::release::PublishRequest& r) {
         // The hook is called with the path of each setup program just placed, full or delta, so
         // it can step in between two of them.
         r.afterSetupPlaced = [&](const std::string& placed) {
           // Once the first delta is there, another file appears at the next one's path. Placing
           // must fail with "File exists" and not replace what someone else has put there.
           if (placed == root_ + "/deltas/9/from-7.exe") WriteText(lastDelta, "MZ another program");
         };
       },
       "place " + lastDelta + ": File exists", [&] { fs::remove(lastDelta); }},
      {"a folder in the way of the document",
       [&](volmar::release::PublishRequest& r) {
         r.beforeDocumentPlaced = [&] {
           fs::rename(current, dir_ / "current-aside");
           // A folder that is not empty takes the place of the document. By then all setup
           // programs are placed, and the rename of the new document onto it fails.
           fs::create_directories(current + "/in-the-way");
         };
       },
       "rename to " + current + ": Is a directory",
       [&] {
         fs::remove_all(current);
         fs::rename(dir_ / "current-aside", current);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls Publish directly, because its two hooks have no options on the command line.
    volmar::release::PublishRequest request{envelope9, r9.setup, root_, Key("release-public"), {from7, from8}};
    bool placedAll = false;
    c.trouble(request);
    // The case's own hook is kept and called by the wrapper, which first notes which file was
    // placed. The wrapper has to be set after `trouble`, which would otherwise overwrite it.
    const auto afterPlaced = request.afterSetupPlaced;
    request.afterSetupPlaced = [&](const std::string& placed) {
      // Stays false unless the last call was for the last delta, so it tells how far the publish
      // had come when it failed.
      placedAll = placed == lastDelta;
      if (afterPlaced) afterPlaced(placed);
    };
    const volmar::Error e = volmar::release::Publish(request, kNow);
    EXPECT_EQ(e.text(), c.error);
    // Takes away what the trouble added or moved, so that the snapshot shows only what the publish
    // itself left.
    c.clear();
    EXPECT_EQ(Snapshot(root_), before);
    EXPECT_FALSE(fs::exists(setupTarget));
    // The folders deltas and deltas/9 were made by the failed publish, so they have to go too and
    // not only the files in them.
    EXPECT_FALSE(fs::exists(root_ + "/deltas"));
    // It did fail after placing files: the full setup program at least.
    EXPECT_EQ(placedAll, std::string(c.name) == "a folder in the way of the document");
  }
  // Without the trouble it goes through.
  auto publish = PublishArgs(envelope9, r9.setup);
  publish.insert(publish.end(), {"--delta", from7, "--delta", from8});
  EXPECT_EQ(RunTool(publish).status, 0);
  EXPECT_EQ(ReadText(lastDelta), ReadText(from8));
}

// Two publishes into one root at the same moment, in either order: the second
// starts just before the first puts its document in place. Whatever each one
// reports, the document in place is never older than one reported published.
TEST_F(ReleaseTool, TwoPublishesAtOnceNeverLeaveALowerSequenceInPlace) {
  const Release older = Signed(7, "1.4.0"), newer = Signed(8, "1.5.0");
  for (const auto& [first, second] : {std::pair{older, newer}, std::pair{newer, older}}) {
    // The two orders use service-7 and service-8, so neither meets the files of the other.
    const std::string root = dir_ / ("service-" + std::to_string(first.sequence));
    volmar::release::PublishRequest request{first.envelope, first.setup, root, Key("release-public")};
    // The status -1 is none of the tool's own, so a hook that was never called cannot be taken for
    // a success or a refusal.
    Result during{-1, "", ""};
    // The second publish runs to its end inside the first, at the last moment before the document
    // is placed. Both are in one process, so the lock has to hold against a second publish of the
    // same process as well.
    request.beforeDocumentPlaced = [&] { during = RunTool(PublishArgsInto(root, second.envelope, second.setup)); };
    const volmar::Error e = volmar::release::Publish(request, kNow);
    EXPECT_FALSE(e) << e.text();
    if (!e) {
      // The rule under test, stated apart from how it is kept: a publish that reported success is
      // never followed by a lower sequence in place.
      EXPECT_GE(PublishedSequence(root), first.sequence) << first.sequence;
    }
    if (during.status == 0) {
      EXPECT_GE(PublishedSequence(root), second.sequence) << first.sequence;
    }
    // The publish that came second is told to wait for the first.
    EXPECT_EQ(during.status, 1) << first.sequence;
    EXPECT_EQ(during.err, "volmar-release: another publish into " + root +
                              " is running; publish again when it has finished\n");
    EXPECT_EQ(ReadText(volmar::release::CurrentDocumentPath(root)), ReadText(first.envelope));
    // Once it has finished, the second goes through or is refused on its merits.
    const Result after = RunTool(PublishArgsInto(root, second.envelope, second.setup));
    // With the older one first, the newer now goes through; with the newer first, the older is
    // refused for its sequence. Release 8 is in place at the end of both.
    EXPECT_EQ(after.status, second.sequence > first.sequence ? 0 : 1) << after.err;
    EXPECT_EQ(PublishedSequence(root), 8u);
  }
}

// A pipe with nobody writing to it, where the tool reads a file (a document
// or setup program named by mistake, the service's document replaced by one):
// the tool answers at once that it is no regular file instead of waiting for
// a writer forever.
TEST_F(ReleaseTool, APipeInPlaceOfAFileIsRefusedWithoutWaiting) {
  const auto [setup8, envelope8, sequence8] = Signed(8, "1.5.0");
  const std::string pipe = dir_ / "pipe";
  // Opening a pipe for reading normally blocks until someone opens it for writing, and here nobody
  // ever does.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string otherRoot = dir_ / "other";
  const std::string current = volmar::release::CurrentDocumentPath(otherRoot);
  std::filesystem::create_directories(std::filesystem::path(current).parent_path());
  // The same at the place of the published document, in a root of its own, for status to find.
  ASSERT_EQ(::mkfifo(current.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"status", {"status", "--root", otherRoot},
       current + ": the published document cannot be read (" + current + ": not a regular file)"},
      {"publish --envelope", PublishArgs(pipe, setup8), pipe + ": not a regular file"},
      {"publish --setup", PublishArgs(envelope8, pipe), pipe + ": not the setup program that the document names"},
      {"sign --setup", SignArgs(pipe, dir_ / "never.json"), pipe + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In a child that the alarm ends when the tool waits: a hang is a failure.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(20);
      const Result r = RunTool(c.args);
      // Only the start of the line is compared, since one of the errors goes on with a reason
      // after it.
      const bool refused = r.status == 1 && r.err.rfind("volmar-release: " + c.error, 0) == 0;
      if (!refused) std::fprintf(stderr, "status %d: %s", r.status, r.err.c_str());
      // Flushed by hand because _exit does not do it. Leaving that way also skips the destructors,
      // so the child does not run those of the parent's temporary folders.
      std::fflush(stderr);
      ::_exit(refused ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A tool that waited for a writer was ended by the alarm after 20 seconds, and the message
    // shows that signal.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never.json"));
  // Neither refused publish has made its root, so the inputs are read before the first folder is
  // created.
  EXPECT_FALSE(std::filesystem::exists(root_));
}

// Release engineers who share a group-writable root: the lock file that the
// first one's publish left (theirs, 0644) lets the second one publish too.
TEST_F(ReleaseTool, AnotherEngineerPublishesThroughTheLockFileThatOneLeft) {
  // Only root may change to another user, so under any other account the test is skipped and not
  // failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const auto [setup8, envelope8, sequence8] = Signed(8, "1.5.0");
  ASSERT_EQ(RunTool(PublishArgs(envelope8, setup8)).status, 0);
  const std::string lock = root_ + "/v1/launcher-updates/.volmar-release.lock";
  // Others may read this file but not write it, so the second engineer's publish has to get its
  // lock without write access.
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  // Everything but the lock file is open to the second engineer.
  for (const std::string& path : {dir_.path(), root_, root_ + "/files", root_ + "/v1", root_ + "/v1/launcher-updates"}) {
    // Write access to the folders is what lets another user make files there and rename the
    // document into place.
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0) << path;
  }
  for (const std::string& path : {setup8, envelope8, Key("release-public")}) {
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0) << path;
  }
  // The key folder has to be open for passing through, or the public key in it cannot be reached
  // whatever its own mode is.
  ASSERT_EQ(::chmod(keys_->path().c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    // The group is changed first: once the user is no longer root, setgid would not be allowed.
    // This happens in the child, so the parent keeps its rights for cleaning up.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(4);
    const Result r = RunTool(PublishArgs(envelope8, setup8));
    if (r.status != 0) std::fprintf(stderr, "status %d: %s", r.status, r.err.c_str());
    std::fflush(stderr);
    ::_exit(r.status == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st;
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  // Had the publish deleted the lock file and made a new one, it would now belong to the second
  // user.
  EXPECT_EQ(st.st_uid, 0u);  // still the first engineer's, untouched
}

// A publish killed at any step leaves temporary files, a placed setup program
// without its document, or the lock file: none of them stops the next one.
TEST_F(ReleaseTool, APublishGoesThroughWhatAKilledOneLeftBehind) {
  const auto [setup8, envelope8, sequence8] = Signed(8, "1.5.0");
  std::filesystem::create_directories(root_ + "/files");
  std::filesystem::create_directories(root_ + "/v1/launcher-updates");
  // The tool's own temporary names end in six characters, as here. These two stand for a setup
  // program and a document that were cut off half-way.
  WriteText(root_ + "/files/.volmar-release-AbC123", "half a setup program");
  WriteText(root_ + "/v1/launcher-updates/.volmar-release-XyZ789", "{\"algorithm\"");
  // A lock file left behind does not mean that a publish is running: its mere presence must not
  // stop the next one.
  WriteText(root_ + "/v1/launcher-updates/.volmar-release.lock", "");
  // Four characters after the prefix and not six, so this name is not one of the tool's.
  WriteText(root_ + "/files/.volmar-release-keep", "not ours");
  // Six characters as in a temporary name, but a folder, and the tool makes only files under such
  // names.
  std::filesystem::create_directories(root_ + "/files/.volmar-release-Dir123");
  // The complete setup program without a document: the bytes are the right ones, so publish takes
  // the file as placed and goes on.
  std::filesystem::copy_file(setup8, root_ + "/files/VOLMAR-Setup-8.exe");
  const Result r = RunTool(PublishArgs(envelope8, setup8));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadText(volmar::release::CurrentDocumentPath(root_)), ReadText(envelope8));
  EXPECT_EQ(ReadText(root_ + "/files/VOLMAR-Setup-8.exe"), ReadText(setup8));
  // The leftovers of the killed publish are gone; a look-alike of another
  // length and a folder of that name are not ours and stay.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/files/.volmar-release-AbC123"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/v1/launcher-updates/.volmar-release-XyZ789"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/files/.volmar-release-keep"));
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/files/.volmar-release-Dir123"));
}

}  // namespace
