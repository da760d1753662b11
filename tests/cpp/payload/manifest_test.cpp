/*
 * Pins down which JSON texts DecodeManifest accepts, what it puts in a Manifest, how it words its
 * errors, and which entry names CheckName refuses and for what reason. The decoding tests pass
 * their text through one small helper and compare the resulting record, or the error text, with
 * what is wanted. Most cases sit in tables walked by a loop, so a new rule usually needs only a
 * new row. CheckName is tested by itself, since decoding keeps file keys exactly as written. The
 * tests share no state that changes and can run in any order.
 */
#include <gtest/gtest.h>

#include "internal/payload/payload.h"

namespace volmar::payload {
namespace {

// Passes the bytes through with their explicit length, so a NUL inside the text reaches the
// decoder instead of ending the input.
Error Decode(std::string_view text, Manifest& m) {
  return DecodeManifest({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, m);
}

// As long as a SHA-256 digest in hexadecimal: 32 bytes, two digits for each.
const std::string kDigest(64, 'a');

TEST(DecodeManifest, ShippedForm) {
  // CRLF line ends and a nested releaseInventory, which no check below looks at, must not disturb
  // the members around them.
  const std::string text =
      "{\r\n  \"files\": {\r\n    \"a/b.txt\": {\r\n      \"sha256\": \"" + kDigest +
      "\",\r\n      \"size\": 12\r\n    }\r\n  },\r\n  \"launcherVersion\": \"1.2.3-rc.4\",\r\n  \"project\": "
      "\"VOLMAR\",\r\n  \"releaseInventory\": {\r\n    \"game\": {\"forge\": \"47\", \"java_major\": 17},\r\n    "
      "\"authReady\": true\r\n  },\r\n  \"schema\": 1,\r\n  \"sequence\": 42\r\n}\r\n";
  Manifest m;
  ASSERT_FALSE(Decode(text, m));
  EXPECT_EQ(m.Schema, 1);
  EXPECT_EQ(m.Project, "VOLMAR");
  EXPECT_EQ(m.Sequence, 42);
  EXPECT_EQ(m.LauncherVersion, "1.2.3-rc.4");
  // Fatal, so that an empty map ends the test here and not in the at() calls below, which throw
  // for a missing key.
  ASSERT_EQ(m.Files.size(), 1u);
  EXPECT_EQ(m.Files.at("a/b.txt").SHA256, kDigest);
  EXPECT_EQ(m.Files.at("a/b.txt").Size, 12);
}

// What a successful decoding produced, flattened for comparison.
struct Want {
  // The defaults describe a record in which nothing was set, so a case whose JSON fills no field
  // can give {} as its Want.
  std::int64_t schema = 0;
  std::string project;
  std::int64_t sequence = 0;
  std::string launcherVersion;
  // Entry name to digest and size, in that order: {"k", {"d", 3}} is the file k with digest d and
  // size 3.
  std::map<std::string, std::pair<std::string, std::int64_t>> files;
};

// The JSON is held as a std::string because some rows are assembled at run time, such as the
// number made of a 1 and 400 zeros.
struct Case {
  const char* what;
  std::string json;
  Want want;
};

// Duplicates are where the rules differ by type. A repeated scalar takes the last value, whichever
// spelling is exact, and a null leaves it alone. A repeated files object adds to the map, while a
// null empties it. A repeated key inside files starts afresh: {"sha256": "x"} followed by {"size":
// 2} leaves an empty digest and size 2.
TEST(DecodeManifest, DecodingRules) {
  const Case cases[] = {
      {"other letter cases", R"({"Schema": 1, "PROJECT": "VOLMAR", "SeQuEnCe": 7, "LAUNCHERversion": "v"})",
       {1, "VOLMAR", 7, "v", {}}},
      {"exact and folded names fill one field", R"({"SCHEMA": 2, "schema": 3})",
       {3, "", 0, "", {}}},
      {"later duplicate wins", R"({"schema": 3, "Schema": 2})", {2, "", 0, "", {}}},
      {"long s and Kelvin sign fold", "{\"\xc5\xbf" "chema\": 5, \"\xc5\xbfi\xe2\x84\xaa" "e\": 1}",
       {5, "", 0, "", {}}},
      {"dotless i does not fold to i", "{\"f\xc4\xb1les\": {\"a\": {}}}", {}},
      {"underscore is not ignored", R"({"launcher_version": "x", "launcherVersion": "y"})", {0, "", 0, "y", {}}},
      {"unknown members at every level",
       R"({"comment": {"a": [1, {"b": null}]}, "files": {"k": {"note": [1,2], "SHA256": "d", "Size": 3, "x": {}}}})",
       {0, "", 0, "", {{"k", {"d", 3}}}}},
      {"null leaves fields", R"({"schema": null, "project": null, "files": null, "sequence": null})", {}},
      {"null after a value keeps it", R"({"schema": 1, "schema": null, "project": "P", "project": null})",
       {1, "P", 0, "", {}}},
      {"null files clears the map", R"({"files": {"a": {"size": 1}}, "files": null})", {}},
      {"a second files adds to the first", R"({"files": {"a": {"size": 1}}, "files": {"b": {"size": 2}}})",
       {0, "", 0, "", {{"a", {"", 1}}, {"b", {"", 2}}}}},
      {"same key twice keeps the later value whole", R"({"files": {"a": {"sha256": "x"}, "a": {"size": 2}}})",
       {0, "", 0, "", {{"a", {"", 2}}}}},
      {"null file entry is an entry", R"({"files": {"a": null}})", {0, "", 0, "", {{"a", {"", 0}}}}},
      {"keys verbatim", R"({"files": {"A/B.txt": {}, "a/b.txt": {}}})",
       {0, "", 0, "", {{"A/B.txt", {"", 0}}, {"a/b.txt", {"", 0}}}}},
      {"top-level null", "null", {}},
      {"white space around", " \t\r\n{}\n ", {}},
      {"invalid UTF-8 accepted", "{\"project\": \"V\xffOLMAR\"}", {0, "V\xef\xbf\xbdOLMAR", 0, "", {}}},
      {"escapes", R"({"project": "\u0056OLMAR\n", "files": {"\u00e9": {}}})",
       {0, "VOLMAR\n", 0, "", {{"\xc3\xa9", {"", 0}}}}},
      {"lone surrogate escapes stand for U+FFFD",
       R"({"project": "\ud800|\udc00|\ud800\ud800\udc00|\\ud800|\uD83D\uDE00"})",
       {0, "\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd\xf0\x90\x80\x80|\\ud800|\xf0\x9f\x98\x80", 0, "", {}}},
      {"64-bit extremes", R"({"schema": -9223372036854775808, "sequence": 9223372036854775807})",
       {INT64_MIN, "", 9223372036854775807, "", {}}},
      {"minus zero", R"({"schema": -0})", {}},
      {"numbers beyond a double in members nobody reads",
       "{\"x\": 1e400, \"releaseInventory\": {\"y\": [0e400, -1.5E+99999, 1" + std::string(400, '0') +
           "], \"z\": {\"w\": 2e-99999}}, \"schema\": 1, \"files\": {\"a\": {\"n\": 9e999, \"size\": 4}}, "
           "\"sequence\": 3, \"project\": \"1e400\"}",
       {1, "1e400", 3, "", {{"a", {"", 4}}}}},
  };
  for (const auto& c : cases) {
    // A fresh record for each row, so that a field the JSON leaves out shows its default and not
    // the previous row's value.
    Manifest m;
    Error err = Decode(c.json, m);
    ASSERT_FALSE(err) << c.what << ": " << err.text();
    EXPECT_EQ(m.Schema, c.want.schema) << c.what;
    EXPECT_EQ(m.Project, c.want.project) << c.what;
    EXPECT_EQ(m.Sequence, c.want.sequence) << c.what;
    EXPECT_EQ(m.LauncherVersion, c.want.launcherVersion) << c.what;
    // Rebuilt as plain pairs so that one comparison catches missing entries, extra ones and wrong
    // contents.
    std::map<std::string, std::pair<std::string, std::int64_t>> files;
    for (const auto& [k, v] : m.Files) files[k] = {v.SHA256, v.Size};
    EXPECT_EQ(files, c.want.files) << c.what;
  }
}

TEST(DecodeManifest, Errors) {
  // Integers must be written as such: 1.0 and 1e3 are refused although their values are whole.
  // 9223372036854775808 is one more than the largest 64-bit signed integer. The NUL rows give
  // their length, since otherwise the string would stop at the NUL and leave a valid {}.
  const std::pair<const char*, std::string> cases[] = {
      {"string for schema", R"({"schema": "1"})"},
      {"fraction", R"({"sequence": 1.0})"},
      {"exponent", R"({"sequence": 1e3})"},
      {"beyond 64 bits", R"({"sequence": 9223372036854775808})"},
      {"far beyond 64 bits", R"({"schema": -99999999999999999999})"},
      {"boolean for project", R"({"project": true})"},
      {"number for project", R"({"project": 1})"},
      {"array for files", R"({"files": []})"},
      {"string for files", R"({"files": "x"})"},
      {"number as a file entry", R"({"files": {"a": 1}})"},
      {"array as a file entry", R"({"files": {"a": []}})"},
      {"number for sha256", R"({"files": {"a": {"sha256": 5}}})"},
      {"string for size", R"({"files": {"a": {"size": "5"}}})"},
      {"fraction for size", R"({"files": {"a": {"size": 5.5}}})"},
      {"object for schema", R"({"schema": {}})"},
      {"top-level array", "[]"},
      {"top-level string", "\"x\""},
      {"top-level number", "1"},
      {"empty", ""},
      {"only white space", "  "},
      {"two values", "{} {}"},
      {"trailing garbage", "{}x"},
      {"NUL after the value", std::string("{}\0", 3)},
      {"NUL then garbage", std::string("{}\0{", 4)},
      {"byte-order mark", "\xef\xbb\xbf{}"},
      {"trailing comma", R"({"schema": 1,})"},
      {"comment", "{} // x"},
      {"single quotes", "{'schema': 1}"},
      {"NaN", R"({"schema": NaN})"},
      {"control character in string", "{\"project\": \"a\tb\"}"},
      {"unterminated", R"({"schema": 1)"},
      {"syntax error after a type error", R"({"schema": "x", )"},
      {"too deep", std::string(20000, '[') + std::string(20000, ']')},
      {"exponent beyond a double", R"({"sequence": 1e400})"},
      {"integer beyond a double", "{\"schema\": " + std::string(400, '9') + "}"},
      {"number beyond a double for project", R"({"project": 0e400})"},
      {"not one number, though made of number characters", R"({"x": 1.2.3})"},
      {"leading zero before an exponent beyond a double", R"({"x": 01e400})"},
      {"dangling exponent", R"({"x": 1e})"},
      {"too deep in an ignored member", "{\"x\": " + std::string(10001, '[') + std::string(10001, ']') + "}"},
  };
  for (const auto& [what, json] : cases) {
    Manifest m;
    // A value no row contains, so the check for 0 below tells a reset record from one left
    // untouched. It also covers rows such as the trailing comma, where a valid schema comes before
    // the error.
    m.Schema = 99;
    Error err = Decode(json, m);
    ASSERT_TRUE(err) << what;
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(err.text().rfind("manifest: ", 0), 0u) << what << ": " << err.text();
    EXPECT_EQ(m.Schema, 0) << what << ": the record is reset";
  }
  // A syntax error is reported in preference to an earlier type error.
  Manifest m;
  Error err = Decode(R"({"schema": "x", )", m);
  EXPECT_NE(err.text().find("invalid JSON"), std::string::npos) << err.text();
  // With the object closed, the type error is the only one left, and its text names the JSON type,
  // the member and what was expected.
  err = Decode(R"({"schema": "x"})", m);
  EXPECT_EQ(err.text(), "manifest: cannot decode string into schema: expected a 64-bit integer");
  // The number is quoted as it was written, capital E and plus sign included.
  err = Decode(R"({"x": 0, "sequence": 1E+400})", m);
  EXPECT_EQ(err.text(), "manifest: cannot decode number 1E+400 into sequence: expected a 64-bit integer");
  // The path leads through the file key, which is quoted with its newline escaped again, so the
  // message stays on one line.
  err = Decode(R"({"files": {"a\n": {"size": 1.5}}})", m);
  EXPECT_EQ(err.text(), R"(manifest: cannot decode number 1.5 into files["a\n"].size: expected a 64-bit integer)");
}

TEST(DecodeManifest, NestingUpToTheLimitIsAccepted) {
  // The object is a level too: 1 + 9999 arrays make 10000 levels. The refused row above with 10001
  // arrays reaches 10002.
  const std::string deep = "{\"x\": " + std::string(9999, '[') + std::string(9999, ']') + "}";
  Manifest m;
  EXPECT_FALSE(Decode(deep, m));
}

TEST(CheckName, Table) {
  // A null reason means the name is accepted. The rows also fix the order of the rules: characters
  // first, then components, then reserved names, so "..\\evil.ps1" fails for its backslash and not
  // for its dots. A reserved name is matched without regard to case against a component up to its
  // first dot: NUL.tar.gz is refused, console.ps1 and COM10 are not. The row with a NUL needs its
  // length, or it would shrink to the valid name "a".
  const std::pair<std::string, const char*> cases[] = {
      {"launcher/PlayerLauncher.ps1", nullptr},
      {"a", nullptr},
      {"a_b-c.d/e.f.g", nullptr},
      {"CONFIG", nullptr},
      {"console.ps1", nullptr},
      {"COM10", nullptr},
      {"LPT0/COM0.txt", nullptr},
      {".hidden", nullptr},
      {"a..b", nullptr},
      {"dir/.gitkeep", nullptr},
      {"", "invalid entry name"},
      {"/abs", "invalid entry name"},
      {"a\\b", "invalid entry name"},
      {"..\\evil.ps1", "invalid entry name"},
      {"a b", "invalid entry name"},
      {"c:x", "invalid entry name"},
      {"caf\xc3\xa9", "invalid entry name"},
      {std::string("a\0b", 3), "invalid entry name"},
      {"a*b", "invalid entry name"},
      {"a~1", "invalid entry name"},
      {"launcher/", "path traversal or unusual name"},
      {"a//b", "path traversal or unusual name"},
      {".", "path traversal or unusual name"},
      {"..", "path traversal or unusual name"},
      {"../x", "path traversal or unusual name"},
      {"a/../b", "path traversal or unusual name"},
      {"a/./b", "path traversal or unusual name"},
      {"name.", "path traversal or unusual name"},
      {"dir./x", "path traversal or unusual name"},
      {"con", "reserved Windows name"},
      {"Con.json", "reserved Windows name"},
      {"NUL.tar.gz", "reserved Windows name"},
      {"com1.txt", "reserved Windows name"},
      {"x/LPT9", "reserved Windows name"},
      {"aux/file", "reserved Windows name"},
      {"prn.", "path traversal or unusual name"},  // the component rule comes first
      {"CON/x", "reserved Windows name"},
  };
  for (const auto& [name, want] : cases) {
    Error err = CheckName(name);
    if (want == nullptr) {
      EXPECT_FALSE(err) << name << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), want) << name;
    }
  }
  // Goes through the whole reserved list, placing each name in a later component and before an
  // extension, as in d/COM1.x, so that neither hides it.
  for (const char* reserved : {"AUX", "CON", "NUL", "PRN", "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
                               "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8",
                               "LPT9"}) {
    EXPECT_EQ(CheckName(std::string("d/") + reserved + ".x").text(), "reserved Windows name") << reserved;
  }
}

}  // namespace
}  // namespace volmar::payload
