// zip-inflate [--whole] ARCHIVE
// Reads every entry of a ZIP archive through the payload's own reader
// (inflate, CRC-32 and length checks), on one thread, and discards the bytes:
// nothing is hashed, nothing is written. The benchmark's floors for
// payload-extract: with zlib's streaming inflate, and with --whole with the
// whole-buffer inflater (libdeflate) for every deflated entry, each into a
// buffer of its full size, however large.
// Exit status 0 when every entry reads cleanly, 1 with the error otherwise.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "internal/zip/zip.h"

int main(int argc, char** argv) {
  const bool whole = argc == 3 && std::strcmp(argv[1], "--whole") == 0;
  if (argc != 2 && !whole) {
    std::fputs("usage: zip-inflate [--whole] ARCHIVE\n", stderr);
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
  volmar::zip::Reader reader;
  if (volmar::Error err = volmar::zip::Reader::Open({static_cast<const std::uint8_t*>(map), size}, reader)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  constexpr std::size_t kPiece = std::size_t{256} << 10;  // as the payload pipeline reads
  auto piece = std::make_unique<std::uint8_t[]>(kPiece);
  volmar::zip::Buffer buffer;
  for (const auto& entry : reader.entries()) {
    volmar::zip::EntryStream stream;
    volmar::Error err = reader.OpenEntry(entry, stream);
    // Taken whole, the stream has ended (or failed) and Read gives its verdict.
    if (!err && whole) stream.ReadWhole(buffer);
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
