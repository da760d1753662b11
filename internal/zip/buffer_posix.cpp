#include <sys/mman.h>

#include <cstdint>
#include <new>

#include "internal/zip/zip.h"

namespace volmar::zip::detail {
namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From one huge page up: such a block is then backed by huge pages rather
// than taking a page fault per 4 KiB (some 10 us each on a virtual machine).
constexpr std::size_t kLarge = kHugePage;
std::size_t RoundUp(std::size_t n) { return (n + kHugePage - 1) & ~(kHugePage - 1); }
}  // namespace

void* AllocateBuffer(std::size_t bytes) {
  if (bytes < kLarge) return ::operator new(bytes);
  // Straight from the system, aligned to and a whole number of huge pages,
  // which the kernel may then use for the block (where transparent huge
  // pages are on "madvise"); given back to the system when freed, so that a
  // large buffer never stays resident in the heap after its entry is done.
  const std::size_t len = RoundUp(bytes);
  void* p = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::size_t head = aligned - start;
  if (head > 0) ::munmap(p, head);
  if (kHugePage - head > 0) ::munmap(reinterpret_cast<void*>(aligned + len), kHugePage - head);
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);  // advice only; failure changes nothing
#endif
  return reinterpret_cast<void*>(aligned);
}

void FreeBuffer(void* p, std::size_t bytes) noexcept {
  if (bytes < kLarge) ::operator delete(p);
  else ::munmap(p, RoundUp(bytes));
}

}  // namespace volmar::zip::detail
