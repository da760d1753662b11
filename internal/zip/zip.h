#pragma once
// A strict ZIP container reader over bytes held in memory: central directory
// (with ZIP64 sizes and offsets), stored and deflated entries, and entry
// streams that fail when the data runs longer or shorter than declared or
// when the CRC-32 differs from the recorded one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/errors/error.h"

namespace volmar::zip {

namespace detail {
// Memory for entry buffers. Large blocks are asked for in a form that the
// system can back with large pages, so that filling tens of MiB does not take
// one page fault per 4 KiB.
void* AllocateBuffer(std::size_t bytes);
void FreeBuffer(void* p, std::size_t bytes) noexcept;
}  // namespace detail

// Leaves new elements uninitialised when a vector grows: entry buffers are
// overwritten by the decompressor at once, and zero-filling tens of MiB
// first would cost as much as the decompression itself.
template <typename T>
struct UninitializedAllocator {
  using value_type = T;
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(detail::AllocateBuffer(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { detail::FreeBuffer(p, n * sizeof(T)); }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const UninitializedAllocator<U>&) const noexcept {
    return true;
  }
};

// The bytes of one entry.
using Buffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// Makes every page of `bytes` present, before a read from a file fills them.
// Where a read into pages that were never touched is slower than touching
// them first (Wine's ReadFile: 40 MiB in 0.15 s against 0.003 s after 0.012 s
// of touching), every page is written once; elsewhere nothing is done. The
// contents are unspecified afterwards.
void MakeResident(std::span<std::uint8_t> bytes) noexcept;

// Host systems in the high byte of "version made by".
inline constexpr std::uint8_t kHostMsDos = 0;
inline constexpr std::uint8_t kHostUnix = 3;
inline constexpr std::uint8_t kHostNtfs = 11;
inline constexpr std::uint8_t kHostVfat = 14;
inline constexpr std::uint8_t kHostMacOs = 19;

inline constexpr std::uint16_t kMethodStore = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

// One entry of the central directory, as recorded there.
struct Entry {
  std::string name;  // raw bytes of the recorded name
  std::uint16_t versionMadeBy = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t localHeaderOffset = 0;
  std::uint32_t externalAttributes = 0;

  std::uint8_t host() const { return static_cast<std::uint8_t>(versionMadeBy >> 8); }
};

// The decompressed bytes of one entry. Read() hands out the bytes in order;
// it reports the end (n == 0, no error) only after the length and the CRC-32
// have been checked.
class EntryStream {
 public:
  EntryStream();
  ~EntryStream();
  EntryStream(EntryStream&&) noexcept;
  EntryStream& operator=(EntryStream&&) noexcept;

  // Reads up to buf.size() bytes into buf; n is how many. A failure may come
  // with bytes already placed in buf. Throws std::bad_alloc when the inflater
  // cannot get its memory, rather than calling the entry damaged; the stream
  // then throws it again at every later Read or CheckCrc.
  Error Read(std::span<std::uint8_t> buf, std::size_t& n);

  // The entry's declared uncompressed size.
  std::uint64_t declaredSize() const;

  // For a caller that computes the CRC-32 of the bytes itself, elsewhere
  // (on another thread, say), so that decompressing does not wait for it.
  // Called before the first Read; Read then reports the end after the length
  // check alone, and CheckCrc, given the CRC-32 of every byte that Read
  // handed out, makes the checks that remain, in the same order as Read
  // would have made them, with the same messages.
  void LeaveCrcToCaller();
  Error CheckCrc(std::uint32_t crc);

  // The data has reached its end, and every check made so far passed.
  bool ended() const;

  // Reads a deflated entry with zlib alone, as every damaged entry is read
  // (for comparisons). Called before the first Read.
  void ReadWithZlibOnly();

 private:
  friend class Reader;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Reader {
 public:
  // Reads the central directory of `archive`, which must outlive the reader
  // and every stream opened from it.
  static Error Open(std::span<const std::uint8_t> archive, Reader& out);

  // The entries in central-directory order.
  const std::vector<Entry>& entries() const { return entries_; }

  // Throws std::bad_alloc when the inflater cannot get its memory.
  Error OpenEntry(const Entry& entry, EntryStream& out) const;

  // The checks that OpenEntry makes before it opens anything (a method this
  // reader knows, a sound local header, data within the archive, a local
  // header with the directory's name and encryption flag), without opening
  // anything; the second form also gives the entry's compressed data (for a
  // reader of its own, such as the benchmark's).
  Error CheckEntry(const Entry& entry) const;
  Error CheckEntry(const Entry& entry, std::span<const std::uint8_t>& data) const;

 private:
  // Those checks; `body` is where the entry's data starts.
  Error Locate(const Entry& entry, std::uint64_t& body) const;

  std::span<const std::uint8_t> archive_;
  std::vector<Entry> entries_;
};

// The CRC-32 of `bytes` continued from `crc` (0 to start).
std::uint32_t Crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// Reads `stream` to its end, but never more than `limit` bytes, into `out`
// (replacing its content; its capacity is reused). `onChunk`, when given, sees
// the bytes piece by piece as they arrive, while they are still in the cache.
Error ReadAll(EntryStream& stream, std::size_t limit, Buffer& out,
              const std::function<void(std::span<const std::uint8_t>)>& onChunk = {});

}  // namespace volmar::zip
