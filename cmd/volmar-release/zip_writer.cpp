/*
 * Builds a ZIP archive in memory in one pass. For each entry WriteZip appends the local header,
 * name and data to the archive, and a matching record to a separate directory string, which goes
 * in after the last entry, followed by the end record. Sizes are checked against the width of the
 * format's fields before they are written. On failure the archive may hold a partial result.
 */
#include "cmd/volmar-release/zip_writer.h"

#include <zlib.h>

#include <limits>

namespace volmar::release {

namespace {

constexpr std::uint16_t kVersion = 20;  // 2.0, host 0 (MS-DOS)
constexpr std::uint16_t kMethodStore = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kDosTime = 0;                           // 00:00:00
// Years since 1980 from bit 9, month from bit 5, day below: 0 + 32 + 1 = 0x21.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;     // 1980-01-01
constexpr std::uint32_t kArchiveAttribute = 0x20;                // FILE_ATTRIBUTE_ARCHIVE
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Appends the low `width` bytes of `v`, lowest first: 0x04034b50 with width 4 becomes 50 4b 03 04.
// Higher bytes are dropped silently, hence the range checks in WriteZip.
void Put(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

Error Deflate(std::span<const std::uint8_t> data, std::string& out) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return Error::make("deflate: no memory");
  // deflateBound gives the worst-case size, so the single Z_FINISH call below has room to end the
  // stream; the string is then cut to the bytes produced.
  out.assign(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END) return Error::make("deflate failed");
  return {};
}

Error WriteZip(const std::vector<ZipInput>& entries, std::string& archive) {
  archive.clear();
  std::string directory;
  for (const ZipInput& e : entries) {
    if (e.data.size() > kMax32 || e.name.size() > 0xffff) return Error::make("zip: entry too large: " + e.name);
    std::string deflated;
    if (e.deflate)
      if (Error err = Deflate(e.data, deflated)) return err;
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, e.data.data(), static_cast<uInt>(e.data.size())));
    const std::uint64_t compressed = e.deflate ? deflated.size() : e.data.size();
    // Taken before the local header is appended, since the directory's record must point at that
    // header's first byte.
    const std::uint64_t offset = archive.size();
    if (offset > kMax32 || compressed > kMax32) return Error::make("zip: archive too large");
    const std::uint16_t method = e.deflate ? kMethodDeflate : kMethodStore;

    // From the flags to the extra field's length, the local header and the
    // directory's record are the same.
    auto putShared = [&](std::string& to) {
      Put(to, 0, 2);  // flags
      Put(to, method, 2);
      Put(to, kDosTime, 2);
      Put(to, kDosDate, 2);
      Put(to, crc, 4);
      Put(to, compressed, 4);
      Put(to, e.data.size(), 4);
      Put(to, e.name.size(), 2);
      Put(to, 0, 2);  // extra field
    };
    Put(archive, 0x04034b50, 4);
    Put(archive, kVersion, 2);
    putShared(archive);
    archive += e.name;
    if (e.deflate)
      archive += deflated;
    else
      archive.append(reinterpret_cast<const char*>(e.data.data()), e.data.size());

    Put(directory, 0x02014b50, 4);
    Put(directory, kVersion, 2);  // made by
    Put(directory, kVersion, 2);  // needed
    putShared(directory);
    Put(directory, 0, 2);  // comment
    Put(directory, 0, 2);  // disk
    Put(directory, 0, 2);  // internal attributes
    Put(directory, kArchiveAttribute, 4);
    Put(directory, offset, 4);
    directory += e.name;
  }
  const std::uint64_t directoryOffset = archive.size();
  // The end record counts entries in two bytes, so at most 65535 fit. An empty list passes and
  // gives just the 22-byte end record.
  if (entries.size() > 0xffff || directoryOffset + directory.size() > kMax32)
    return Error::make("zip: archive too large");
  archive += directory;
  Put(archive, 0x06054b50, 4);
  Put(archive, 0, 2);
  Put(archive, 0, 2);
  Put(archive, entries.size(), 2);
  Put(archive, entries.size(), 2);
  Put(archive, directory.size(), 4);
  Put(archive, directoryOffset, 4);
  Put(archive, 0, 2);  // comment
  return {};
}

}  // namespace volmar::release
