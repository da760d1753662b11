/*
 * Builds ZIP archives in memory for tests, sound or broken on purpose, and offers a manifest,
 * ready-made payloads and file helpers. BuildZip writes each entry's local header and data to the
 * archive and collects its central header on the side; the directory and the end records follow
 * after the last entry. Content is given as bytes or as a count of zeros, and the compressor, the
 * CRC-32 and the digest all take it through ForEachChunk, so they agree on what it is.
 */
#include "tests/cpp/ziptest/ziptest.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "internal/crypto/sha256.h"

namespace volmar::ziptest {
namespace {

// Least significant byte first, as ZIP requires: 0x0021 becomes 21 00. The wider writers build on
// this one and inherit the order.
void Put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, static_cast<std::uint16_t>(v));
  Put16(b, static_cast<std::uint16_t>(v >> 16));
}
void Put64(Bytes& b, std::uint64_t v) {
  Put32(b, static_cast<std::uint32_t>(v));
  Put32(b, static_cast<std::uint32_t>(v >> 32));
}
void Append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// Feeds the content in chunks so that large zero-filled entries never exist
// uncompressed in memory.
template <typename F>
void ForEachChunk(const TestEntry& e, F f) {
  // A nonzero count of zeros wins over data. Empty data still gives one call, with length 0.
  if (e.zeros == 0) {
    f(e.data.data(), e.data.size());
    return;
  }
  static const Bytes zero(1 << 20, 0);
  for (std::uint64_t left = e.zeros; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zero.size()));
    f(zero.data(), n);
    left -= n;
  }
}

Bytes Deflate(const TestEntry& e) {
  z_stream z{};
  // Negative window bits ask zlib for a raw deflate stream without its own header and checksum,
  // the form in which ZIP stores it.
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  Bytes out;
  Bytes buf(1 << 16);
  // A full output buffer may mean that more is waiting, so deflate is called again until it leaves
  // room. Only then may the next input replace next_in.
  auto drain = [&](int flush) {
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
    } while (z.avail_out == 0);
  };
  ForEachChunk(e, [&](const std::uint8_t* p, std::size_t n) {
    z.next_in = const_cast<Bytef*>(p);
    z.avail_in = static_cast<uInt>(n);
    drain(Z_NO_FLUSH);
  });
  z.next_in = nullptr;
  z.avail_in = 0;
  drain(Z_FINISH);
  deflateEnd(&z);
  return out;
}

std::uint32_t Crc(const TestEntry& e) {
  uLong c = crc32(0, nullptr, 0);
  ForEachChunk(e, [&](const std::uint8_t* p, std::size_t n) { c = crc32_z(c, p, n); });
  return static_cast<std::uint32_t>(c);
}

}  // namespace

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::uint64_t ContentSize(const TestEntry& e) { return e.zeros ? e.zeros : e.data.size(); }

std::string ContentDigest(const TestEntry& e) {
  Sha256 h;
  ForEachChunk(e, [&](const std::uint8_t* p, std::size_t n) { h.update({p, n}); });
  auto d = h.finish();
  return ToHex(d);
}

Bytes BuildZip(const std::vector<TestEntry>& entries, const ArchiveOptions& options) {
  Bytes out;
  Bytes dir;
  for (const TestEntry& e : entries) {
    Bytes data;
    // Ready-made compressed bytes go in untouched, which lets a test supply a damaged stream.
    // Otherwise a method other than 8 gets the plain content, whatever its number.
    if (e.compressed) data = *e.compressed;
    else if (e.method == 8) data = Deflate(e);
    else {
      if (e.zeros) data.assign(e.zeros, 0);
      else data = e.data;
    }
    // The CRC-32 and size describe the content rather than the bytes in data, and either can be
    // replaced by a false value.
    const std::uint32_t crc = e.crc ? *e.crc : Crc(e);
    const std::uint64_t usize = e.declaredSize ? *e.declaredSize : ContentSize(e);
    const std::uint64_t csize = data.size();
    const std::uint64_t offset = out.size();
    const std::uint16_t flags = e.dataDescriptor ? 0x0008 : 0;

    Bytes extra;
    if (e.zip64) {
      Put16(extra, 0x0001);
      Put16(extra, 24);
      Put64(extra, usize);
      Put64(extra, csize);
      Put64(extra, offset);
    }
    // All ones in a 32-bit field send the reader to the extra field, where the order is size,
    // compressed size, offset.
    const std::uint32_t u32 = e.zip64 ? 0xffffffffu : static_cast<std::uint32_t>(usize);
    const std::uint32_t c32 = e.zip64 ? 0xffffffffu : static_cast<std::uint32_t>(csize);
    const std::uint32_t o32 = e.zip64 ? 0xffffffffu : static_cast<std::uint32_t>(offset);

    // Local header: a writer with a data descriptor leaves CRC and sizes zero.
    const std::string& localName = e.localName ? *e.localName : e.name;
    Put32(out, 0x04034b50);
    Put16(out, e.zip64 ? 45 : 20);
    // localFlags is added here and left out of the directory, so the two headers can be made to
    // disagree.
    Put16(out, static_cast<std::uint16_t>(flags | e.localFlags));
    Put16(out, e.method);
    Put16(out, 0);
    Put16(out, 0x21);
    Put32(out, e.dataDescriptor ? 0 : crc);
    Put32(out, e.dataDescriptor ? 0 : c32);
    Put32(out, e.dataDescriptor ? 0 : u32);
    Put16(out, static_cast<std::uint16_t>(localName.size()));
    Put16(out, static_cast<std::uint16_t>(e.zip64 ? extra.size() : 0));
    Append(out, localName);
    if (e.zip64) out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), data.begin(), data.end());
    if (e.dataDescriptor) {
      Put32(out, 0x08074b50);
      Put32(out, e.descriptorCrc ? *e.descriptorCrc : crc);
      Put32(out, static_cast<std::uint32_t>(csize));
      Put32(out, static_cast<std::uint32_t>(usize));
    }

    // The directory carries the CRC-32 and sizes even when a descriptor is used, and takes the
    // name from e.name, never from localName.
    Put32(dir, 0x02014b50);
    Put16(dir, e.versionMadeBy);
    Put16(dir, e.zip64 ? 45 : 20);
    Put16(dir, flags);
    Put16(dir, e.method);
    Put16(dir, 0);
    Put16(dir, 0x21);
    Put32(dir, crc);
    Put32(dir, c32);
    Put32(dir, u32);
    Put16(dir, static_cast<std::uint16_t>(e.name.size()));
    Put16(dir, static_cast<std::uint16_t>(extra.size()));
    Put16(dir, 0);
    Put16(dir, 0);
    Put16(dir, 0);
    Put32(dir, e.externalAttributes);
    Put32(dir, o32);
    Append(dir, e.name);
    dir.insert(dir.end(), extra.begin(), extra.end());
  }
  const std::uint64_t dirOffset = out.size();
  out.insert(out.end(), dir.begin(), dir.end());
  if (options.zip64End) {
    const std::uint64_t end64 = out.size();
    Put32(out, 0x06064b50);
    // The length counts what follows this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    Put64(out, 44);
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, entries.size());
    Put64(out, entries.size());
    Put64(out, dir.size());
    Put64(out, dirOffset);
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put64(out, end64);
    Put32(out, 1);
  }
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // With a ZIP64 end record the ordinary fields hold only their highest values, which point the
  // reader to it.
  const std::uint16_t n16 = options.zip64End ? 0xffff : static_cast<std::uint16_t>(entries.size());
  Put16(out, n16);
  Put16(out, n16);
  Put32(out, options.zip64End ? 0xffffffffu : static_cast<std::uint32_t>(dir.size()));
  Put32(out, options.zip64End ? 0xffffffffu : static_cast<std::uint32_t>(dirOffset));
  Put16(out, static_cast<std::uint16_t>(options.comment.size()));
  Append(out, options.comment);
  return out;
}

std::string ManifestFor(const std::vector<TestEntry>& entries, std::int64_t sequence) {
  std::map<std::string, const TestEntry*> sorted;
  // Sorting by name makes the text independent of the entry order; for a repeated name the last
  // entry counts. Names are inserted without escaping, so they must not contain quotes or
  // backslashes.
  for (const auto& e : entries) sorted[e.name] = &e;
  std::string s = "{\r\n  \"files\": {";
  bool first = true;
  for (const auto& [name, e] : sorted) {
    s += first ? "\r\n" : ",\r\n";
    first = false;
    s += "    \"" + name + "\": {\r\n      \"sha256\": \"" + ContentDigest(*e) + "\",\r\n      \"size\": " +
         std::to_string(ContentSize(*e)) + "\r\n    }";
  }
  s += first ? "},\r\n" : "\r\n  },\r\n";
  s += "  \"launcherVersion\": \"1.2.3\",\r\n  \"project\": \"VOLMAR\",\r\n  \"schema\": 1,\r\n  \"sequence\": " +
       std::to_string(sequence) + "\r\n}\r\n";
  return s;
}

std::vector<TestEntry> RequiredFiles() {
  // The last file's first bytes include NULs, so their length of 8 is given explicitly; with the
  // 3000 letters it has 3008 bytes.
  return {
      TestEntry("installer/app_update.py", "import sys\nprint('update')\n"),
      TestEntry("launcher/PlayerLauncher.ps1", "Write-Host 'launcher'\r\n"),
      TestEntry("launcher/VOLMAR-Launcher.exe", std::string("MZ\x90\0\x03\0\0\0", 8) + std::string(3000, 'x')),
  };
}

TestEntry Patterned(std::string name, std::size_t size, std::uint16_t method) {
  TestEntry e;
  e.name = std::move(name);
  e.method = method;
  e.data.resize(size);
  // A fixed, nonzero start gives the same bytes in each run; from 0 the shifts and XORs would
  // yield only 0.
  std::uint32_t x = 2463534242u;
  for (auto& b : e.data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x % 7 == 0 ? x >> 8 : 'a' + x % 3);
  }
  return e;
}

std::vector<TestEntry> ValidPayload(std::vector<TestEntry> extra) {
  std::vector<TestEntry> files = RequiredFiles();
  for (auto& e : extra) files.push_back(std::move(e));
  // The manifest is computed before it is added, so it lists the other files but not itself.
  files.push_back(TestEntry("volmar-payload.json", ManifestFor(files)));
  return files;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so the template needs its own writable string. An empty
  // TMPDIR counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/volmar-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (auto& it : std::filesystem::recursive_directory_iterator(dir)) {
    if (it.is_regular_file()) out.push_back(std::filesystem::relative(it.path(), dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

Bytes ReadFile(const std::string& path) {
  // A file that cannot be opened yields empty bytes, the same as an empty file.
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace volmar::ziptest
