#pragma once
// Archives built in the tests: every field that the reader or the validation
// looks at can be set, including lies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace volmar::ziptest {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view s);

struct TestEntry {
  std::string name;
  Bytes data;                  // the content
  std::uint64_t zeros = 0;     // when non-zero, the content is this many zero bytes instead
  std::uint16_t method = 8;    // 0 stored, 8 deflated
  std::uint16_t versionMadeBy = 20;  // host 0 (MS-DOS), version 2.0
  std::uint32_t externalAttributes = 0;
  std::optional<std::uint32_t> crc;           // recorded CRC-32 (default: the real one)
  std::optional<std::uint64_t> declaredSize;  // recorded uncompressed size (default: the real one)
  std::optional<Bytes> compressed;            // recorded data (default: the content compressed)
  bool zip64 = false;           // sizes and offset through the ZIP64 extra field
  bool dataDescriptor = false;  // flag bit 3 and a descriptor after the data
  std::optional<std::uint32_t> descriptorCrc;
  std::optional<std::string> localName;  // the name in the local header (default: `name`)
  std::uint16_t localFlags = 0;          // flag bits set in the local header alone

  TestEntry() = default;
  TestEntry(std::string n, std::string_view content) : name(std::move(n)), data(ToBytes(content)) {}
};

struct ArchiveOptions {
  bool zip64End = false;  // ZIP64 end record and locator, saturated 32-bit fields
  std::string comment;
};

Bytes BuildZip(const std::vector<TestEntry>& entries, const ArchiveOptions& options = {});

// The SHA-256 of an entry's content, as 64 lowercase hexadecimal characters.
std::string ContentDigest(const TestEntry& e);
std::uint64_t ContentSize(const TestEntry& e);

// A payload manifest in the shipped layout that lists `entries` (sorted keys).
std::string ManifestFor(const std::vector<TestEntry>& entries, std::int64_t sequence = 1);

// The three files that every payload must hold.
std::vector<TestEntry> RequiredFiles();

// Required files plus a manifest that lists them and `extra`: a valid payload.
std::vector<TestEntry> ValidPayload(std::vector<TestEntry> extra = {});

// An entry of `size` bytes that repeat only after a long stretch, so that a
// piece out of place or written twice changes the file; partly compressible.
TestEntry Patterned(std::string name, std::size_t size, std::uint16_t method = 8);

// A fresh, empty directory under the temporary folder, removed by the
// destructor with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Sorted relative paths of every file under `dir` ("/" separated).
std::vector<std::string> ListFiles(const std::string& dir);
bool Exists(const std::string& path);
Bytes ReadFile(const std::string& path);

}  // namespace volmar::ziptest
