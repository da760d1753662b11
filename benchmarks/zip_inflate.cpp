// zip-inflate [--zlib | --libdeflate] ARCHIVE
// Inflates every entry of a ZIP archive and checks its CRC-32 and length, on
// one thread, and discards the bytes: nothing is hashed, nothing is written.
// The benchmark's floors for payload-extract:
//   (none)        the payload's own reader, piece by piece, as staging reads
//   --zlib        the same reader with zlib's inflater alone
//   --libdeflate  libdeflate's whole-buffer inflater and CRC-32, every
//                 deflated entry into a buffer of its full size, however large
// Exit status 0 when every entry reads cleanly, 1 with the error otherwise.

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "internal/zip/zip.h"

namespace {

constexpr std::size_t kPiece = std::size_t{256} << 10;  // as the payload pipeline reads

// libdeflate on the entry's compressed data.
std::string InflateWhole(std::span<const std::uint8_t> body, const volmar::zip::Entry& e, libdeflate_decompressor* d,
                         volmar::zip::Buffer& out) {
  out.resize(e.uncompressedSize);  // not zeroed, and taken once for the largest entry
  if (e.method == volmar::zip::kMethodStore) {
    if (body.size() != out.size()) return e.name + ": data is not its declared size";
    std::memcpy(out.data(), body.data(), out.size());
  } else if (libdeflate_deflate_decompress(d, body.data(), body.size(), out.data(), out.size(), nullptr) !=
             LIBDEFLATE_SUCCESS) {
    return e.name + ": damaged compressed data";
  }
  if (libdeflate_crc32(0, out.data(), out.size()) != e.crc32) return e.name + ": checksum error";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (argc < 2 || argc > 3 || (argc == 3 && mode != "--zlib" && mode != "--libdeflate")) {
    std::fputs("usage: zip-inflate [--zlib | --libdeflate] ARCHIVE\n", stderr);
    return 2;
  }
  const char* path = argv[argc - 1];
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
    std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno ? errno : EINVAL));
    return 1;
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  // Mapped and populated as payload-extract maps it.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "mmap %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  const std::span<const std::uint8_t> archive(static_cast<const std::uint8_t*>(map), size);
  volmar::zip::Reader reader;
  if (volmar::Error err = volmar::zip::Reader::Open(archive, reader)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  if (mode == "--libdeflate") {
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    volmar::zip::Buffer out;
    std::uint64_t largest = 0;
    for (const auto& entry : reader.entries()) largest = std::max(largest, entry.uncompressedSize);
    out.reserve(largest);
    for (const auto& entry : reader.entries()) {
      std::string err;
      std::span<const std::uint8_t> body;
      if (volmar::Error located = reader.CheckEntry(entry, body)) err = located.text();
      else err = InflateWhole(body, entry, d.get(), out);
      if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
      }
    }
    return 0;
  }
  auto piece = std::make_unique<std::uint8_t[]>(kPiece);
  for (const auto& entry : reader.entries()) {
    volmar::zip::EntryStream stream;
    volmar::Error err = reader.OpenEntry(entry, stream);
    if (!err && mode == "--zlib") stream.ReadWithZlibOnly();
    std::size_t n = 1;
    while (!err && n > 0) err = stream.Read({piece.get(), kPiece}, n);
    if (err) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
  }
  ::munmap(map, size);
  return 0;
}
