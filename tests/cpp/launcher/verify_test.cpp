// Release document verification: every message of its steps and the
// boundaries of its limits, on envelopes signed here with fresh keys.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>

#include "native-launcher/messages.h"
#include "native-launcher/rollout.h"
#include "native-launcher/signed_update.h"
#include "test_support.h"

namespace volmar::launcher {
namespace {

using namespace testing;

// Whole seconds since 1970, the unit of expiresAt and of the time that Verify is given.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A release with one member of the release or of `setup` replaced (raw JSON),
// or removed when the value is empty.
std::string Release(const std::string& member = {}, const std::string& raw = {}, bool inSetup = false) {
  ReleaseSpec spec;
  Members release = ReleaseMembers(spec);
  Members setup = SetupMembers(spec);
  Members& target = inSetup ? setup : release;
  if (!member.empty()) {
    // An empty text means removal, so an empty JSON string has to be passed with its quotes, as
    // two quote characters.
    if (raw.empty()) Remove(target, member);
    else Set(target, member, raw);
  }
  // ReleaseJson would put a valid setup object back over the change, so a missing or replaced
  // setup is serialized directly. ReleaseMembers adds no setup of its own, which makes the list as
  // it stands the one without it.
  if (!inSetup && member == "setup") {
    if (raw.empty()) return ToJson(release);
    Set(release, "setup", raw);
    return ToJson(release);
  }
  return ReleaseJson(release, setup);
}

std::string Envelope(const std::string& payload) { return SignedEnvelope(payload); }

std::string EnvelopeWith(const std::string& member, const std::string& raw) {
  // The change comes after signing and the signature still belongs to the unchanged payload. That
  // suits members outside the signed bytes, such as an extra one, and faults that are reported
  // before the signature is checked.
  Members m = EnvelopeMembers(Release(), ReleaseKey());
  if (raw.empty()) Remove(m, member);
  else Set(m, member, raw);
  return ToJson(m);
}

// Nests `depth` arrays: [[...]].
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One row of the table. The envelope is a function so that it is built when its row runs, with an
// expiry counted from that moment, and the optional trust hook edits the row's own copy of the
// trust.
struct Case {
  const char* name;
  std::function<std::string()> envelope;
  const char* expected;  // nullptr: accepted
  std::function<void(UpdateTrust&)> trust = nullptr;
};

// Gives the null pointer a readable name in the tables, where a null expectation means that Verify
// must report no error.
const char* kAccepted = nullptr;

// The rows follow the steps of verification. Most break a single rule and leave the rest valid, so
// the message shows which rule stopped the document; where a limit has two sides, the last
// accepted value stands beside the first refused one.
std::vector<Case> Cases() {
  using namespace text;
  const std::string good = Release();
  // Captured by the rows that damage the Base64 text of the payload. Their envelopes are signed
  // over a release built later, which does not matter because the damaged text is refused before
  // any signature is compared.
  const std::string goodPayload64 = Base64(good);
  return {
      {"baseline", [] { return Envelope(Release()); }, kAccepted},
      // Step 1
      {"empty envelope", [] { return std::string(); }, kInvalidSignedRelease},
      {"empty key id", [] { return Envelope(Release()); }, kInvalidSignedRelease,
       [](UpdateTrust& t) { t.KeyId.clear(); }},
      {"2048-bit trust key", [] { return SignedEnvelope(Release(), ShortKey()); }, kInvalidSignedRelease,
       [](UpdateTrust& t) { t = TrustFor(ShortKey()); }},
      // A backup key is held to the primary's rules, under an id of its own.
      {"backup key with an empty id", [] { return Envelope(Release()); }, kInvalidSignedRelease,
       [](UpdateTrust& t) {
         // The backup starts out valid and then loses one property, so the refusal can come from
         // nothing else. The envelope is signed by the primary key and would pass without the
         // backup, which shows that a bad backup key spoils the whole trust.
         t.Backup = BackupFor(BackupKey());
         t.Backup->KeyId.clear();
       }},
      {"backup key under the primary's id", [] { return Envelope(Release()); }, kInvalidSignedRelease,
       [](UpdateTrust& t) {
         t.Backup = BackupFor(BackupKey());
         // Two keys under one id would leave it open which of them an envelope names.
         t.Backup->KeyId = kKeyId;
       }},
      {"2048-bit backup key", [] { return Envelope(Release()); }, kInvalidSignedRelease,
       [](UpdateTrust& t) { t.Backup = BackupFor(ShortKey()); }},
      // The primary key again under another id would let the primary sign
      // what only the backup should.
      {"backup key that is the primary key", [] { return ToJson(EnvelopeMembers(Release(), ReleaseKey(), kBackupKeyId)); },
       kInvalidSignedRelease, [](UpdateTrust& t) { t.Backup = BackupFor(ReleaseKey()); }},
      {"32,768 bytes", [] {
         std::string e = Envelope(Release());
         // JSON allows white space after the value, so the padding changes the length and nothing
         // else. This row fills the limit of 32,768 bytes exactly and the next one passes it by a
         // single byte.
         return e + std::string(32768 - e.size(), ' ');
       }, kAccepted},
      {"32,769 bytes", [] {
         std::string e = Envelope(Release());
         return e + std::string(32769 - e.size(), ' ');
       }, kInvalidSignedRelease},
      // Step 2
      {"not JSON", [] { return std::string("{\"algorithm\":"); }, "JSON syntax error"},
      {"byte-order mark", [] { return "\xEF\xBB\xBF" + Envelope(Release()); }, "JSON syntax error"},
      {"invalid UTF-8", [] { return EnvelopeWith("extra", "\"\xC0\xAF\""); }, kInvalidUtf8},
      {"array envelope", [] { return std::string("[]"); }, kExpectedJsonObject},
      {"NUL and more after the envelope", [] { return Envelope(Release()) + std::string(1, '\0') + "x"; },
       kJsonNulByte},
      {"depth 16", [] { return EnvelopeWith("extra", Nested(15)); }, kAccepted},
      {"depth 17", [] { return EnvelopeWith("extra", Nested(16)); }, kJsonTooDeep},
      {"algorithm missing", [] { return EnvelopeWith("algorithm", ""); }, kMissingReleaseField},
      {"signature missing", [] { return EnvelopeWith("signature", ""); }, kMissingReleaseField},
      {"keyId not a string", [] { return EnvelopeWith("keyId", "7"); }, kInvalidReleaseString},
      {"payload null", [] { return EnvelopeWith("payload", "null"); }, kInvalidReleaseString},
      // Step 3
      {"algorithm RS512", [] { return EnvelopeWith("algorithm", "\"RS512\""); }, kUnexpectedSigningKey},
      {"algorithm lower case", [] { return EnvelopeWith("algorithm", "\"rs256\""); }, kUnexpectedSigningKey},
      {"key id in other case", [] { return EnvelopeWith("keyId", "\"Release-2026\""); }, kUnexpectedSigningKey},
      // Step 4
      {"payload without padding", [goodPayload64] {
         // This needs a payload whose length is not a multiple of three, or there would be no
         // padding to strip. The default release has 302 bytes with a ten-digit expiresAt: 300
         // fill whole groups and the two left over need one equals sign.
         std::string p = goodPayload64;
         while (!p.empty() && p.back() == '=') p.pop_back();
         return EnvelopeWith("payload", Quote(p));
       }, kNoncanonicalBase64},
      {"payload with extra padding", [goodPayload64] { return EnvelopeWith("payload", Quote(goodPayload64 + "====")); },
       kNoncanonicalBase64},
      {"payload with a line break", [goodPayload64] {
         return EnvelopeWith("payload", Quote(goodPayload64.substr(0, 76) + "\\n" + goodPayload64.substr(76)));
       }, kNoncanonicalBase64},
      {"payload with unused bits set", [] { return EnvelopeWith("payload", Quote("QR==")); }, kNoncanonicalBase64},
      {"payload of 21,849 characters", [] { return EnvelopeWith("payload", Quote(std::string(21849, 'A'))); },
       kOversizedBase64},
      {"payload of 21,848 characters (16,386 bytes)", [] {
         // 21,848 characters are 5,462 groups of four, which decode to 16,386 bytes. The text is
         // within the limit on characters but two bytes over the limit on decoded data, and that
         // is reported as noncanonical, not as oversized.
         return EnvelopeWith("payload", Quote(std::string(21848, 'A')));
       }, kNoncanonicalBase64},
      {"payload of 16,384 bytes", [] {
         // The spaces are added before signing, so the signature covers them. 16,384 bytes also
         // need 5,462 groups, hence 21,848 characters, the same text length as in the row above;
         // only the decoded size tells the two apart.
         std::string p = Release();
         return Envelope(p + std::string(16384 - p.size(), ' '));
       }, kAccepted},
      // Step 5
      {"signature one byte short", [] {
         // A 3072-bit key makes signatures of 384 bytes. This row and the next encode 383 and 385
         // bytes as proper Base64, so the size is the first thing wrong with them.
         return EnvelopeWith("signature", Quote(Base64(std::string(383, 'x'))));
       }, kInvalidSignatureSize},
      {"signature one byte long", [] {
         return EnvelopeWith("signature", Quote(Base64(std::string(385, 'x'))));
       }, kInvalidSignatureSize},
      {"signature noncanonical", [] {
         Members m = EnvelopeMembers(Release(), ReleaseKey());
         std::string sig = m[3].second;  // "...=" or "...": break its padding
         // The value is already quoted, so inserting before its last character lands inside the
         // closing quote. The JSON escapes decode to a carriage return and a line feed at the end
         // of the Base64 text.
         sig.insert(sig.size() - 1, "\\r\\n");
         m[3].second = sig;
         return ToJson(m);
       }, kNoncanonicalBase64},
      {"signature of 21,849 characters", [] {
         // The length is also not a multiple of four, so the expected message shows that the size
         // limit is applied before the form of the text is judged.
         return EnvelopeWith("signature", Quote(std::string(21849, 'A')));
       }, kOversizedBase64},
      // Step 6
      {"signed by another key", [] { return SignedEnvelope(Release(), OtherKey()); }, kReleaseSignatureMismatch},
      {"payload changed after signing", [] {
         Members m = EnvelopeMembers(Release(), ReleaseKey());
         // Sequence 9 makes a release that would be accepted if it were signed, so the signature
         // alone can refuse it. Element 2 of the envelope is the payload, and the old signature
         // stays in place.
         std::string other = Release("sequence", "9");
         m[2].second = Quote(Base64(other));
         return ToJson(m);
       }, kReleaseSignatureMismatch},
      // Step 7: the release
      {"release not an object", [] { return Envelope("[1]"); }, kExpectedJsonObject},
      {"release not JSON", [] { return Envelope("{"); }, "JSON syntax error"},
      {"NUL and more after the release", [] { return Envelope(Release() + std::string(1, '\0') + "x"); },
       kJsonNulByte},
      {"release depth 17", [] {
         Members r = ReleaseMembers({});
         // The release object is the first level and the sixteen arrays inside it make seventeen.
         // The payload is thus held to the same depth as the envelope, although it is parsed
         // separately.
         Set(r, "extra", Nested(16));
         return Envelope(ReleaseJson(r, SetupMembers({})));
       }, kJsonTooDeep},
      {"sequence missing", [] { return Envelope(Release("sequence")); }, kMissingReleaseField},
      {"sequence as string", [] { return Envelope(Release("sequence", "\"8\"")); }, kInvalidReleaseInteger},
      {"sequence as fraction", [] { return Envelope(Release("sequence", "8.0")); }, kInvalidReleaseInteger},
      {"sequence with exponent", [] { return Envelope(Release("sequence", "8e0")); }, kInvalidReleaseInteger},
      {"sequence 0", [] { return Envelope(Release("sequence", "0")); }, kInvalidReleaseRange},
      {"sequence -8", [] { return Envelope(Release("sequence", "-8")); }, kInvalidReleaseRange},
      {"sequence 2^53-1", [] { return Envelope(Release("sequence", "9007199254740991")); }, kAccepted},
      {"sequence 2^53", [] { return Envelope(Release("sequence", "9007199254740992")); }, kInvalidReleaseRange},
      {"sequence 2^64", [] { return Envelope(Release("sequence", "18446744073709551616")); }, kInvalidReleaseRange},
      {"expiresAt 2^53", [] { return Envelope(Release("expiresAt", "9007199254740992")); }, kInvalidReleaseRange},
      {"launcherVersion a number", [] { return Envelope(Release("launcherVersion", "2")); }, kInvalidReleaseString},
      {"channel missing", [] { return Envelope(Release("channel")); }, kMissingReleaseField},
      {"schema 2", [] { return Envelope(Release("schema", "2")); }, kReleasePolicyRejected},
      {"kind game", [] { return Envelope(Release("kind", "\"game\"")); }, kReleasePolicyRejected},
      {"platform windows-x86", [] { return Envelope(Release("platform", "\"windows-x86\"")); }, kReleasePolicyRejected},
      {"other channel", [] { return Envelope(Release("channel", "\"beta\"")); }, kReleasePolicyRejected},
      {"channel in other case", [] { return Envelope(Release("channel", "\"Alpha\"")); }, kReleasePolicyRejected},
      {"expired an hour ago", [] { return Envelope(Release("expiresAt", std::to_string(Now() - 3600))); },
       kReleasePolicyRejected},
      {"expires this second", [] { return Envelope(Release("expiresAt", std::to_string(Now()))); },
       kReleasePolicyRejected},
      {"older sequence", [] { return Envelope(Release("sequence", "6")); }, kReleasePolicyRejected},
      {"same sequence, same version", [] {
         Members r = ReleaseMembers({});
         // Sequence 7 with version 0.1.0 is exactly what TrustFor sets, so this is the release
         // that the launcher already has. Sequence and version must agree: the rows that follow
         // change just one of the two and are refused.
         Set(r, "sequence", "7");
         Set(r, "launcherVersion", "\"0.1.0\"");
         return Envelope(ReleaseJson(r, SetupMembers({})));
       }, kAccepted},
      {"same sequence, other version", [] { return Envelope(Release("sequence", "7")); }, kReleasePolicyRejected},
      {"greater sequence, same version", [] { return Envelope(Release("launcherVersion", "\"0.1.0\"")); },
       kReleasePolicyRejected},
      {"version with suffix", [] { return Envelope(Release("launcherVersion", "\"0.2.0-rc.1\"")); }, kAccepted},
      {"version of two runs", [] { return Envelope(Release("launcherVersion", "\"0.2\"")); }, kReleasePolicyRejected},
      {"version with empty suffix", [] { return Envelope(Release("launcherVersion", "\"0.2.0-\"")); },
       kReleasePolicyRejected},
      {"version with prefix", [] { return Envelope(Release("launcherVersion", "\"v0.2.0\"")); }, kReleasePolicyRejected},
      {"version of four runs", [] { return Envelope(Release("launcherVersion", "\"0.2.0.1\"")); },
       kReleasePolicyRejected},
      {"version with an empty run", [] { return Envelope(Release("launcherVersion", "\"0..2.0\"")); },
       kReleasePolicyRejected},
      {"version with an underscore in its suffix", [] {
         return Envelope(Release("launcherVersion", "\"0.2.0-rc_1\""));
       }, kReleasePolicyRejected},
      {"version with a suffix of letters, digits, dots and hyphens", [] {
         return Envelope(Release("launcherVersion", "\"10.20.30-Beta.2-x\""));
       }, kAccepted},
      // Step 8: the artifact
      {"setup missing", [] { return Envelope(Release("setup")); }, kMissingReleaseField},
      {"setup a string", [] { return Envelope(Release("setup", "\"x\"")); }, kInvalidReleaseArtifact},
      {"policy broken and url missing: the policy is judged first", [] {
         Members r = ReleaseMembers({});
         // Two faults at once, each with its own message, so the result reveals the order of the
         // checks. Anyone who moves the artifact checks ahead of the policy will see this row
         // fail.
         Set(r, "kind", "\"game\"");
         Members setup = SetupMembers({});
         Remove(setup, "url");
         return Envelope(ReleaseJson(r, setup));
       }, kReleasePolicyRejected},
      {"url missing", [] { return Envelope(Release("url", "", true)); }, kMissingReleaseField},
      {"url over http", [] { return Envelope(Release("url", "\"http://updates.example.test/s.exe\"", true)); },
       kInvalidUpdateUrl},
      {"url with user information", [] {
         return Envelope(Release("url", "\"https://user@updates.example.test/s.exe\"", true));
       }, kInvalidUpdateUrl},
      {"url with fragment", [] { return Envelope(Release("url", "\"https://updates.example.test/s.exe#x\"", true)); },
       kInvalidUpdateUrl},
      {"url relative", [] { return Envelope(Release("url", "\"/files/s.exe\"", true)); }, kInvalidUpdateUrl},
      {"url on another host", [] { return Envelope(Release("url", "\"https://cdn.example.test/s.exe\"", true)); },
       kInvalidReleaseArtifact},
      {"url on another port", [] {
         // The port is part of the origin. The URL is well formed, so the refusal is that of the
         // artifact and not that of an invalid URL.
         return Envelope(Release("url", "\"https://updates.example.test:8443/s.exe\"", true));
       }, kInvalidReleaseArtifact},
      {"url host in other letter case", [] {
         // Host names do not depend on letter case in general, but here the URL must spell the
         // host as the origin does.
         return Envelope(Release("url", "\"https://Updates.example.test/s.exe\"", true));
       }, kInvalidReleaseArtifact},
      {"url with the default port written", [] {
         // 443 is the default port of https, so writing it out leaves the origin the same. The row
         // also shows that a query is allowed in the artifact's URL, while one in the trusted
         // origin is refused below.
         return Envelope(Release("url", "\"https://updates.example.test:443/s.exe?v=2\"", true));
       }, kAccepted},
      {"origin with a path", [] { return Envelope(Release()); }, kInvalidReleaseArtifact,
       [](UpdateTrust& t) { t.Origin = "https://updates.example.test/v1/"; }},
      {"origin with a query", [] { return Envelope(Release()); }, kInvalidReleaseArtifact,
       [](UpdateTrust& t) { t.Origin = "https://updates.example.test/?a=1"; }},
      {"origin over http", [] { return Envelope(Release()); }, kInvalidUpdateUrl,
       [](UpdateTrust& t) { t.Origin = "http://updates.example.test/"; }},
      {"size 1", [] { return Envelope(Release("size", "1", true)); }, kInvalidReleaseArtifact},
      {"size 2", [] { return Envelope(Release("size", "2", true)); }, kAccepted},
      {"size 32 MiB", [] { return Envelope(Release("size", "33554432", true)); }, kAccepted},
      {"size 32 MiB + 1", [] { return Envelope(Release("size", "33554433", true)); }, kInvalidReleaseArtifact},
      {"size 0", [] { return Envelope(Release("size", "0", true)); }, kInvalidReleaseRange},
      {"sha256 upper case", [] { return Envelope(Release("sha256", Quote(std::string(64, 'A')), true)); },
       kInvalidReleaseArtifact},
      {"sha256 of 63 characters", [] { return Envelope(Release("sha256", Quote(std::string(63, 'a')), true)); },
       kInvalidReleaseArtifact},
  };
}

// Runs each row against a trust in the primary key, with the row's hook applied first. Rows
// without a hook therefore describe faults of the document, and rows with one describe faults of
// the launcher's own settings.
TEST(Verify, EveryStepAndBoundary) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so that a hook's change cannot reach the rows after it.
    UpdateTrust trust = TrustFor(ReleaseKey());
    if (c.trust) c.trust(trust);
    UpdateManifest release;
    const Error e = Verify(c.envelope(), trust, Now(), release);
    if (c.expected == nullptr) {
      EXPECT_FALSE(e) << e.text();
    } else {
      // A failed ASSERT leaves the whole test, not just this row, so the rows after it are not
      // run.
      ASSERT_TRUE(e);
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. It lets a message go on after the expected words, as with the syntax errors, where
      // the table gives just the beginning.
      EXPECT_EQ(e.text().rfind(c.expected, 0), 0u) << e.text();
    }
  }
}

// A launcher with a primary and a backup key, or with the primary alone: the
// envelope's key id names the one key that must verify it, whichever other
// key it was signed with.
TEST(Verify, TheKeyIdNamesTheKeyThatMustVerify) {
  using namespace text;
  // The signer and the id named in the envelope are separate columns, so that a row can pair any
  // key with any id.
  struct Row {
    const char* name;
    EVP_PKEY* signer;
    std::string keyId;  // named in the envelope
    EVP_PKEY* backup;   // the launcher's backup key; nullptr: none
    const char* expected;  // nullptr: accepted
  };
  // Three outcomes follow from the pairing. An id that names no key of the launcher is refused as
  // unexpected, whoever signed. A known id with another signer of the same key size gives a
  // mismatch. If the sizes differ, the length is reported first: a 3072-bit key signs with 384
  // bytes and a 4096-bit key with 512.
  const std::vector<Row> rows = {
      {"primary under its id", ReleaseKey(), kKeyId, BackupKey(), kAccepted},
      {"primary under its id, no backup", ReleaseKey(), kKeyId, nullptr, kAccepted},
      {"backup under its id", BackupKey(), kBackupKeyId, BackupKey(), kAccepted},
      {"backup under its id, no backup", BackupKey(), kBackupKeyId, nullptr, kUnexpectedSigningKey},
      {"backup under the primary's id", BackupKey(), kKeyId, BackupKey(), kReleaseSignatureMismatch},
      {"backup under the primary's id, no backup", BackupKey(), kKeyId, nullptr, kReleaseSignatureMismatch},
      {"primary under the backup's id", ReleaseKey(), kBackupKeyId, BackupKey(), kReleaseSignatureMismatch},
      {"a third key under the primary's id", OtherKey(), kKeyId, BackupKey(), kReleaseSignatureMismatch},
      {"a third key under the backup's id", OtherKey(), kBackupKeyId, BackupKey(), kReleaseSignatureMismatch},
      {"an unknown id", ReleaseKey(), "release-2027", BackupKey(), kUnexpectedSigningKey},
      {"an unknown id, signed by the backup", BackupKey(), "release-2027", BackupKey(), kUnexpectedSigningKey},
      {"the backup's id in other case", BackupKey(), "Release-2026-Backup", BackupKey(), kUnexpectedSigningKey},
      {"an empty id", BackupKey(), "", BackupKey(), kUnexpectedSigningKey},
      // The signature's size is the named key's.
      {"4096-bit backup under its id", LongKey(), kBackupKeyId, LongKey(), kAccepted},
      {"primary under a 4096-bit backup's id", ReleaseKey(), kBackupKeyId, LongKey(), kInvalidSignatureSize},
      {"4096-bit backup under the primary's id", LongKey(), kKeyId, LongKey(), kInvalidSignatureSize},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UpdateTrust trust = TrustFor(ReleaseKey());
    // BackupFor files the key under kBackupKeyId whichever key it is, so the 4096-bit key can take
    // the backup's place without a new id.
    if (row.backup != nullptr) trust.Backup = BackupFor(row.backup);
    UpdateManifest release;
    const Error e = Verify(ToJson(EnvelopeMembers(Release(), row.signer, row.keyId)), trust, Now(), release);
    if (row.expected == nullptr) {
      ASSERT_FALSE(e) << e.text();
      // 8 is the default of ReleaseSpec, so this shows that the release was filled in and not
      // merely accepted.
      EXPECT_EQ(release.Sequence, 8u);
    } else {
      ASSERT_TRUE(e);
      // The whole message is compared here, where the table above is content with its beginning.
      EXPECT_EQ(e.text(), row.expected);
    }
  }
}

// A signed release with a very long version text is judged on a thread with a
// small stack (the update check's thread on Windows has little more), without
// running out of it.
TEST(Verify, LongVersionOnASmallStack) {
  // The version is 15,006 characters long and the whole release about 15,300 bytes, which stays
  // under the payload limit of 16,384. A much longer suffix would be refused for its size and the
  // version would never be judged.
  const std::string envelope = SignedEnvelope(Release("launcherVersion", Quote("0.2.0-" + std::string(15000, 'a'))));
  struct Job {
    std::string envelope;
    // This text remains if the thread ends without storing a result, so the comparison at the end
    // fails with a telling value.
    std::string result = "not run";
  } job{envelope};
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  // One mebibyte. The size has to be set before the thread is created, because the attributes are
  // read at that point.
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t thread;
  // The lambda captures nothing, which is what lets it convert to the plain function pointer that
  // pthread_create takes. Its data travels through the last argument instead.
  ASSERT_EQ(::pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  // Points at the job on the test's own stack, which stays alive because the
                  // thread is joined before the test goes on.
                  auto* j = static_cast<Job*>(p);
                  UpdateManifest release;
                  // The release key was already made when the envelope was signed, so generating
                  // it does not use up this thread's small stack.
                  const Error e = Verify(j->envelope, TrustFor(ReleaseKey()), Now(), release);
                  // Six characters are enough to recognise the version and keep a failure
                  // readable. An error puts its own text here, which then shows up in the failed
                  // comparison.
                  j->result = e ? e.text() : release.Version.substr(0, 6);
                  return nullptr;
                },
                &job),
            0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
  // Read after the join, so the thread has finished writing and no lock is needed.
  EXPECT_EQ(job.result, "0.2.0-");
}

TEST(Verify, AcceptedReleaseCarriesTheDocumentsValues) {
  // Each value set here differs from the default of ReleaseSpec, so a field filled from anywhere
  // but the document would be noticed. The url keeps its default and is compared with the spec.
  ReleaseSpec spec;
  spec.sequence = 12;
  spec.version = "1.4.0-beta.2";
  spec.size = 2;
  // 64 digits made of the lowest and the highest hexadecimal digit, with halves that differ, so a
  // swapped or shortened hash would not compare equal.
  spec.sha256 = std::string(32, '0') + std::string(32, 'f');
  const std::string envelope = SignedEnvelope(ReleaseJson(ReleaseMembers(spec), SetupMembers(spec)));
  UpdateManifest release;
  ASSERT_FALSE(Verify(envelope, TrustFor(ReleaseKey()), Now(), release));
  EXPECT_EQ(release.Version, "1.4.0-beta.2");
  EXPECT_EQ(release.Sequence, 12u);
  EXPECT_EQ(release.Url, spec.url);
  EXPECT_EQ(release.Sha256, spec.sha256);
  EXPECT_EQ(release.Size, 2u);
}

// The share of installations that a release is offered to: its form (checked
// by Verify like every other rule) and whom it reaches (number 0 to 99, or a
// check that the user interface asked for).
TEST(Rollout, FormAndReachOfTheShare) {
  // Rejected is the verdict of Verify on the member's form. The other two both need an accepted
  // release and are then told apart by RolloutReaches.
  enum Expect { Reached, NotReached, Rejected };
  struct Row {
    const char* rollout;  // raw JSON; nullptr: no member
    std::uint32_t number;
    bool checkNow;
    Expect expected;
  };
  // A number is reached when it is less than the percentage: with 5, the numbers 0 to 4 are
  // reached, which is five of the hundred. With 100 even 99 is below the share, and with 0 no
  // number is. The rejected rows use number 0 and a requested check, the most favourable pair, so
  // it is the form alone that fails them.
  const std::vector<Row> rows = {
      // Without the member: everyone, as launchers that do not know it behave.
      {nullptr, 0, false, Reached},
      {nullptr, 99, false, Reached},
      // A number below the share is reached; one at or above it is not.
      {R"({"percent": 5})", 4, false, Reached},
      {R"({"percent": 5})", 5, false, NotReached},
      {R"({"percent": 5})", 99, false, NotReached},
      {R"({"percent": 50})", 49, false, Reached},
      {R"({"percent": 50})", 50, false, NotReached},
      {R"({"percent": 1})", 0, false, Reached},
      // 0 halts the release for everyone; 100 reaches everyone.
      {R"({"percent": 0})", 0, false, NotReached},
      {R"({"percent": 0})", 99, false, NotReached},
      {R"({"percent": 100})", 99, false, Reached},
      {R"({"percent": 100})", 0, false, Reached},
      // A check that the user interface asked for takes it whatever its share.
      {R"({"percent": 0})", 99, true, Reached},
      {R"({"percent": 5})", 50, true, Reached},
      // Members unknown inside it are ignored, as everywhere else.
      {R"({"percent": 30, "stage": "canary"})", 29, false, Reached},
      {R"({"stage": "canary", "percent": 30})", 30, false, NotReached},
      // Every other form breaks the policy, whatever the check.
      {R"({"percent": 101})", 0, true, Rejected},
      {R"({"percent": -1})", 0, true, Rejected},
      {R"({"percent": 50.0})", 0, true, Rejected},
      {R"({"percent": 5e1})", 0, true, Rejected},
      {R"({"percent": "50"})", 0, true, Rejected},
      {R"({"percent": null})", 0, true, Rejected},
      {R"({"percent": 18446744073709551616})", 0, true, Rejected},
      {R"({})", 0, true, Rejected},
      {R"({"Percent": 50})", 0, true, Rejected},
      {"50", 0, true, Rejected},
      {"null", 0, true, Rejected},
      {"[50]", 0, true, Rejected},
      {R"("50%")", 0, true, Rejected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.rollout ? row.rollout : "absent") + " number " + std::to_string(row.number) +
                 (row.checkNow ? " check-now" : ""));
    ReleaseSpec spec;
    // A null row leaves the text empty, and ReleaseMembers then writes no rollout member at all,
    // which is not the same as writing a JSON null.
    if (row.rollout != nullptr) spec.rollout = row.rollout;
    const std::string envelope = SignedEnvelope(ReleaseJson(ReleaseMembers(spec), SetupMembers(spec)));
    UpdateManifest release;
    const Error e = Verify(envelope, TrustFor(ReleaseKey()), Now(), release);
    if (row.expected == Rejected) {
      ASSERT_TRUE(e);
      // One message covers every malformed share, including a wrong type, unlike a wrong type in
      // sequence, which has a message of its own.
      EXPECT_EQ(e.text(), text::kReleasePolicyRejected);
      continue;
    }
    // Being outside the share is no error: the document is valid either way, and the percentage is
    // carried out of Verify for the caller to apply.
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(RolloutReaches(release.RolloutPercent, row.number, row.checkNow), row.expected == Reached);
  }
}

// One entry of `deltas` as raw JSON: a base `from` ("1" repeated: 64 hex
// digits of that character), with members overridden or left out by `extra`.
std::string DeltaEntry(char from, const std::string& extra = {}, std::uint64_t size = 4096) {
  // Sequence 7 is below the release's own 8, as a base has to be different from the release it
  // leads to. The base character also goes into the url, so that offers can be told apart later.
  Members m = {{"from", Quote(std::string(64, from))},
               {"sequence", "7"},
               {"url", Quote(std::string("https://updates.example.test/files/delta-") + from + ".exe")},
               {"sha256", Quote(std::string(64, 'b'))},
               {"size", std::to_string(size)}};
  // "name=raw" replaces a member, "-name" removes it; several are separated by ";".
  std::size_t at = 0;
  // Takes one item per round. With "-from;size=9" the first round ends at 5 and removes from; the
  // second starts at 6, finds no further separator, ends at 12 and sets size to 9. The position
  // then becomes 13, past the end, and the loop stops. A raw value must not contain a semicolon,
  // as it would be cut there.
  while (at < extra.size()) {
    std::size_t end = extra.find(';', at);
    if (end == std::string::npos) end = extra.size();
    const std::string item = extra.substr(at, end - at);
    // A value is split from its name at the first equals sign, so it may contain more of them.
    if (item[0] == '-') Remove(m, item.substr(1));
    else Set(m, item.substr(0, item.find('=')), item.substr(item.find('=') + 1));
    at = end + 1;
  }
  return ToJson(m);
}

// The entries are joined as raw text without a check, so a row can also put in something that is
// not an object.
std::string Deltas(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]";
}

// The delta setup programs that a release may offer: their form breaks the
// policy; each one's url, sha256 and size break exactly as the setup
// program's own would; launchers read the accepted offers in order.
TEST(Verify, DeltaOffers) {
  using namespace text;
  // Eight offers with eight different bases fill the limit exactly. The ninth is valid in itself
  // and has a base of its own, so the list of nine can be refused only for its length.
  std::vector<std::string> eight;
  for (char c : std::string("12345678")) eight.push_back(DeltaEntry(c));
  std::vector<std::string> nine = eight;
  nine.push_back(DeltaEntry('9'));
  struct Row {
    const char* name;
    std::string deltas;  // raw JSON of the member; empty: none
    const char* expected;  // nullptr: accepted
    // Compared for accepted rows only, so the refused ones leave it at 0.
    std::size_t offers = 0;
  };
  // Faults in the list, in from or in the base sequence give the policy message. Faults in url,
  // sha256 or size give the message that the setup program would get for the same fault, so a
  // number written as a string is reported differently in sequence and in size. The last row puts
  // its fault in the second entry, to show that checking does not end with the first.
  const std::vector<Row> rows = {
      {"absent", "", nullptr, 0},
      {"empty array", "[]", nullptr, 0},
      {"one", Deltas({DeltaEntry('1')}), nullptr, 1},
      {"eight", Deltas(eight), nullptr, 8},
      {"unknown members ignored", Deltas({DeltaEntry('1', "note=\"x\"")}), nullptr, 1},
      {"not an array", DeltaEntry('1'), kReleasePolicyRejected},
      {"null", "null", kReleasePolicyRejected},
      {"nine", Deltas(nine), kReleasePolicyRejected},
      {"an entry not an object", Deltas({DeltaEntry('1'), "\"x\""}), kReleasePolicyRejected},
      {"from in upper case", Deltas({DeltaEntry('1', "from=\"" + std::string(64, 'A') + "\"")}),
       kReleasePolicyRejected},
      {"from of 63 digits", Deltas({DeltaEntry('1', "from=\"" + std::string(63, 'a') + "\"")}),
       kReleasePolicyRejected},
      {"from missing", Deltas({DeltaEntry('1', "-from")}), kReleasePolicyRejected},
      {"from a number", Deltas({DeltaEntry('1', "from=7")}), kReleasePolicyRejected},
      {"two from the same base", Deltas({DeltaEntry('1'), DeltaEntry('1', "url=\"https://updates.example.test/b\"")}),
       kReleasePolicyRejected},
      {"base sequence missing", Deltas({DeltaEntry('1', "-sequence")}), kReleasePolicyRejected},
      {"base sequence that of the release", Deltas({DeltaEntry('1', "sequence=8")}), kReleasePolicyRejected},
      {"base sequence 0", Deltas({DeltaEntry('1', "sequence=0")}), kReleasePolicyRejected},
      {"base sequence a string", Deltas({DeltaEntry('1', "sequence=\"7\"")}), kReleasePolicyRejected},
      // The setup program's own rules, with their own messages.
      {"url on another host", Deltas({DeltaEntry('1', "url=\"https://cdn.example.test/d.exe\"")}),
       kInvalidReleaseArtifact},
      {"url over http", Deltas({DeltaEntry('1', "url=\"http://updates.example.test/d.exe\"")}), kInvalidUpdateUrl},
      {"url missing", Deltas({DeltaEntry('1', "-url")}), kMissingReleaseField},
      {"size over 32 MiB", Deltas({DeltaEntry('1', {}, 33554433)}), kInvalidReleaseArtifact},
      {"size 32 MiB", Deltas({DeltaEntry('1', {}, 33554432)}), nullptr, 1},
      {"size 1", Deltas({DeltaEntry('1', {}, 1)}), kInvalidReleaseArtifact},
      {"size 0", Deltas({DeltaEntry('1', {}, 0)}), kInvalidReleaseRange},
      {"size a string", Deltas({DeltaEntry('1', "size=\"9\"")}), kInvalidReleaseInteger},
      {"sha256 upper case", Deltas({DeltaEntry('1', "sha256=\"" + std::string(64, 'B') + "\"")}),
       kInvalidReleaseArtifact},
      {"the second entry breaks a rule", Deltas({DeltaEntry('1'), DeltaEntry('2', {}, 33554433)}),
       kInvalidReleaseArtifact},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string payload = row.deltas.empty() ? Release() : Release("deltas", row.deltas);
    UpdateManifest release;
    const Error e = Verify(SignedEnvelope(payload), TrustFor(ReleaseKey()), Now(), release);
    ReleaseDocument read;
    // Reads the same payload without a trust or a time. Its outcome is compared for accepted rows
    // only; for refused ones the table says nothing about it.
    const Error r = ReadRelease(SignedEnvelope(payload), read);
    if (row.expected != nullptr) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.text().rfind(row.expected, 0), 0u) << e.text();
      // A refused release has no offers to look at.
      continue;
    }
    ASSERT_FALSE(e) << e.text();
    ASSERT_FALSE(r) << r.text();
    ASSERT_EQ(release.Deltas.size(), row.offers);
    ASSERT_EQ(read.Deltas.size(), row.offers);
    for (std::size_t i = 0; i < row.offers; ++i) {
      // Entry i was built from character i of this text, so the comparison below also proves that
      // the offers keep the document's order.
      const char from = "12345678"[i];
      EXPECT_EQ(release.Deltas[i].From, std::string(64, from));
      EXPECT_EQ(release.Deltas[i].Sequence, 7u);
      EXPECT_EQ(release.Deltas[i].Url, std::string("https://updates.example.test/files/delta-") + from + ".exe");
      EXPECT_EQ(read.Deltas[i].Url, release.Deltas[i].Url);
      // The lookup goes by the base's identity, all 64 digits of it. The table refuses two offers
      // with the same base, so there is at most one match.
      const DeltaOffer* found = release.DeltaFrom(std::string(64, from));
      ASSERT_NE(found, nullptr);
      // The result describes the delta as the thing to download while it still leads to the same
      // release: url and size come from the offer, sequence and version from the release.
      const UpdateManifest asDelta = release.AsDelta(*found);
      EXPECT_EQ(asDelta.Url, found->Url);
      EXPECT_EQ(asDelta.Size, found->Size);
      EXPECT_EQ(asDelta.Sequence, release.Sequence);
      EXPECT_EQ(asDelta.Version, release.Version);
    }
    // No accepted row offers a base of nines, so the lookup must give null, also where the list is
    // empty or absent.
    EXPECT_EQ(release.DeltaFrom(std::string(64, '9')), nullptr);
  }
}

TEST(Verify, ExpiryIsJudgedAtTheGivenTime) {
  // The 100 seconds are an arbitrary distance: both calls below are given their time explicitly,
  // so how long the test runs does not matter.
  const std::int64_t expires = Now() + 100;
  const std::string envelope = SignedEnvelope(Release("expiresAt", std::to_string(expires)));
  UpdateManifest release;
  // The last second in which the release is valid. The next call is one second later, at expiresAt
  // itself, and is refused: the time must be strictly less than the expiry.
  EXPECT_FALSE(Verify(envelope, TrustFor(ReleaseKey()), expires - 1, release));
  const Error late = Verify(envelope, TrustFor(ReleaseKey()), expires, release);
  ASSERT_TRUE(late);
  EXPECT_EQ(late.text(), text::kReleasePolicyRejected);
}

// The time a fetched document is judged at: the service's Date unless it is
// unusable or before the build, else the local clock, however wrong that is.
TEST(Verify, JudgementTimeOfTheServiceOrTheLocalClock) {
  constexpr std::int64_t kDay = 86400;
  constexpr std::int64_t kTrue = 1798920000;       // the true time
  // The build lies 30 days before the true time and the wrong clocks 60 days to either side of it.
  // The slow clock therefore stands 30 days before the build, which makes it plain that the local
  // time is not held to the build time.
  constexpr std::int64_t kBuilt = kTrue - 30 * kDay;
  constexpr std::int64_t kAhead = kTrue + 60 * kDay;
  constexpr std::int64_t kBehind = kTrue - 60 * kDay;
  struct Row {
    const char* name;
    // Without a value the service gave no usable date, whether the header was absent or malformed.
    std::optional<std::int64_t> serverDate;
    std::int64_t builtAt;
    std::int64_t localNow;
    std::int64_t expected;
  };
  // The service's date wins if it is neither negative nor earlier than the build, and equality
  // with the build is enough. The row far before 1970 sets both to the same negative number, so
  // the build alone would allow it and the sign refuses it. There is no upper bound, as the last
  // row shows.
  const std::vector<Row> rows = {
      {"valid, local clock 60 days ahead", kTrue, kBuilt, kAhead, kTrue},
      {"valid, local clock 60 days behind", kTrue, kBuilt, kBehind, kTrue},
      {"valid, local clock right", kTrue, kBuilt, kTrue, kTrue},
      {"absent (or malformed), local clock ahead", std::nullopt, kBuilt, kAhead, kAhead},
      {"absent (or malformed), local clock behind", std::nullopt, kBuilt, kBehind, kBehind},
      {"the second of the build", kBuilt, kBuilt, kAhead, kBuilt},
      {"one second before the build", kBuilt - 1, kBuilt, kAhead, kAhead},
      {"before the build, local clock behind", kBuilt - kDay, kBuilt, kBehind, kBehind},
      {"far in the past", 0, kBuilt, kAhead, kAhead},
      {"1970, with no build time", 0, 0, kAhead, 0},
      {"before 1970", -1, 0, kAhead, kAhead},
      {"far before 1970", -62135596800, -62135596800, kAhead, kAhead},
      {"far in the future", 253402300799, kBuilt, kTrue, 253402300799},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(JudgementTime(row.serverDate, row.builtAt, row.localNow), row.expected);
  }

  // What that means for a document that expires a day after the true time.
  const std::string envelope = SignedEnvelope(Release("expiresAt", std::to_string(kTrue + kDay)));
  UpdateTrust trust = TrustFor(ReleaseKey());
  // The rows above passed the build time directly; here it is kept in the trust, from where both
  // calls below take it.
  trust.BuiltAt = kBuilt;
  UpdateManifest release;
  // The service's date is usable, so the document is judged a day before it expires, although the
  // local clock is 60 days ahead.
  EXPECT_FALSE(Verify(envelope, trust, JudgementTime(kTrue, trust.BuiltAt, kAhead), release));
  // A date one second before the build is set aside and the local clock decides. It stands 60 days
  // after the true time, 59 days past the expiry, so the same document is now refused.
  const Error e = Verify(envelope, trust, JudgementTime(kBuilt - 1, trust.BuiltAt, kAhead), release);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), text::kReleasePolicyRejected);
}

}  // namespace
}  // namespace volmar::launcher
