/*
 * Builds what the launcher tests feed to the code under test: RSA keys, signed release envelopes,
 * installed releases and temporary folders. A document grows from the inside out: member lists
 * hold raw JSON text, ToJson joins them, and the joined payload is signed and Base64-encoded into
 * an envelope. A test can therefore break one member before signing, to get a bad release with a
 * good signature, or after signing, to get a bad envelope. The keys are shared by the whole test
 * program, so callers must neither change nor free them.
 */
#include "test_support.h"

#include <openssl/rsa.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal/crypto/sha256.h"
#include "internal/release/text.h"

namespace volmar::launcher::testing {

namespace {
EVP_PKEY* MakeKey(unsigned bits) {
  EVP_PKEY* key = EVP_RSA_gen(bits);
  if (key == nullptr) throw std::runtime_error("RSA key generation failed");
  return key;
}

std::vector<std::uint8_t> BigNumBytes(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which then belongs to this function and
  // is freed below. The bytes come out big-endian without leading zeros, so a 3072-bit modulus
  // gives 384.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("key parameter");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}
}  // namespace

EVP_PKEY* ReleaseKey() {
  // Made on the first call and kept for the rest of the program, so later calls return the same
  // pointer and a run that never asks for a key does not wait for it.
  static EVP_PKEY* key = MakeKey(3072);
  return key;
}
EVP_PKEY* BackupKey() {
  static EVP_PKEY* key = MakeKey(3072);
  return key;
}
EVP_PKEY* OtherKey() {
  static EVP_PKEY* key = MakeKey(3072);
  return key;
}
EVP_PKEY* ShortKey() {
  static EVP_PKEY* key = MakeKey(2048);
  return key;
}
EVP_PKEY* LongKey() {
  static EVP_PKEY* key = MakeKey(4096);
  return key;
}

UpdateTrust TrustFor(EVP_PKEY* key) {
  UpdateTrust t;
  t.Origin = kOrigin;
  t.KeyId = kKeyId;
  t.Modulus = BigNumBytes(key, "n");
  t.Exponent = BigNumBytes(key, "e");
  t.Channel = "alpha";
  // Sequence 7 and version 0.1.0 sit just below the defaults of ReleaseSpec, 8 and 0.2.0, so an
  // unchanged release counts as an update.
  t.Sequence = 7;
  t.Version = "0.1.0";
  return t;
}

SigningKey BackupFor(EVP_PKEY* key) { return SigningKey{kBackupKeyId, BigNumBytes(key, "n"), BigNumBytes(key, "e")}; }

std::string SignBase64(EVP_PKEY* key, const std::string& message) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  std::size_t length = 0;
  // The padding context belongs to the digest context and is not freed separately. The signing
  // call with a null buffer only asks how much room the signature may need.
  if (EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(md, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  std::string sig(length, '\0');
  if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  EVP_MD_CTX_free(md);
  // The second call stores the length really written, which may be less than the room asked for.
  sig.resize(length);
  return Base64(sig);
}

std::string Base64(const std::string& bytes) {
  return Base64Encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

void Set(Members& m, const std::string& name, const std::string& rawValue) {
  // Replacing in place keeps the member's position, which tests that index into the list rely on.
  // A new name goes to the end.
  for (auto& [k, v] : m) {
    if (k == name) {
      v = rawValue;
      return;
    }
  }
  m.emplace_back(name, rawValue);
}

void Remove(Members& m, const std::string& name) {
  std::erase_if(m, [&](const auto& kv) { return kv.first == name; });
}

std::string ToJson(const Members& m) {
  std::string out = "{";
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i) out += ",";
    out += Quote(m[i].first) + ":" + m[i].second;
  }
  return out + "}";
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Members ReleaseMembers(const ReleaseSpec& spec) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Members m = {{"schema", "1"},
               {"kind", Quote("launcher")},
               {"platform", Quote("windows-x64")},
               {"channel", Quote(spec.channel)},
               {"sequence", std::to_string(spec.sequence)},
               {"expiresAt", std::to_string(spec.expiresAt ? spec.expiresAt : now + 3600)},
               {"launcherVersion", Quote(spec.version)}};
  if (!spec.rollout.empty()) Set(m, "rollout", spec.rollout);
  if (!spec.deltas.empty()) Set(m, "deltas", spec.deltas);
  return m;
}

Members SetupMembers(const ReleaseSpec& spec) {
  return {{"url", Quote(spec.url)}, {"sha256", Quote(spec.sha256)}, {"size", std::to_string(spec.size)}};
}

std::string ReleaseJson(Members release, const Members& setup) {
  // The list was passed by value, so the caller's copy stays without a setup member and can be
  // used again.
  Set(release, "setup", ToJson(setup));
  return ToJson(release);
}

Members EnvelopeMembers(const std::string& payload, EVP_PKEY* key, const std::string& keyId) {
  // Tests reach the payload as element 2 and the signature as element 3, so this order must stay.
  // The signature covers the payload's own bytes, not their Base64 text.
  return {{"algorithm", Quote("RS256")},
          {"keyId", Quote(keyId)},
          {"payload", Quote(Base64(payload))},
          {"signature", Quote(SignBase64(key, payload))}};
}

std::string SignedEnvelope(const std::string& payload, EVP_PKEY* key) {
  return ToJson(EnvelopeMembers(payload, key ? key : ReleaseKey()));
}

std::string DeltasJson(const std::vector<DeltaSpec>& offers) {
  std::string out = "[";
  for (std::size_t i = 0; i < offers.size(); ++i) {
    const DeltaSpec& d = offers[i];
    out += (i ? "," : "") + ToJson({{"from", Quote(d.from)},
                                    {"sequence", std::to_string(d.sequence)},
                                    {"url", Quote(d.url)},
                                    {"sha256", Quote(d.sha256)},
                                    {"size", std::to_string(d.size)}});
  }
  return out + "]";
}

std::string InstallRelease(const std::string& home, std::uint64_t sequence,
                           const std::vector<std::pair<std::string, std::string>>& files) {
  Members listed;
  for (const auto& [path, bytes] : files) {
    WriteBytes(home + "/app/" + path, bytes);
    listed.emplace_back(path, ToJson({{"sha256", Quote(Sha256HexOf(bytes))}, {"size", std::to_string(bytes.size())}}));
  }
  const std::string manifest = ToJson({{"schema", "1"},
                                       {"project", Quote("VOLMAR")},
                                       {"sequence", std::to_string(sequence)},
                                       {"launcherVersion", Quote("0.1.0")},
                                       {"files", ToJson(listed)}});
  WriteBytes(home + "/app/volmar-payload.json", manifest);
  // The identity has to come from the very string written to disk, since a different spacing or
  // member order would change the hash.
  const std::string identity = Sha256HexOf(manifest);
  WriteBytes(home + "/active-app.json",
             ToJson({{"sequence", std::to_string(sequence)}, {"payloadSha256", Quote(identity)}}));
  return identity;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "volmar-launcher-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, which is why the pattern is a mutable string and is read
  // back afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a folder that cannot be removed is ignored instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string, just as an empty file does.
  s << in.rdbuf();
  return s.str();
}

std::string Sha256HexOf(const std::string& bytes) {
  return Sha256Hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace volmar::launcher::testing
