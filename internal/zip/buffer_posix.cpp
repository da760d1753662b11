#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "internal/zip/zip.h"

namespace volmar::zip::detail {
namespace {
constexpr std::size_t kLarge = std::size_t{4} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
std::size_t RoundUp(std::size_t n) { return (n + kHugePage - 1) & ~(kHugePage - 1); }
}  // namespace

void* AllocateBuffer(std::size_t bytes) {
  if (bytes < kLarge) return ::operator new(bytes);
  // Aligned to, and a whole number of, huge pages, which the kernel may then
  // use for the block (where transparent huge pages are on "madvise").
  void* p = std::aligned_alloc(kHugePage, RoundUp(bytes));
  if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  ::madvise(p, RoundUp(bytes), MADV_HUGEPAGE);  // advice only; failure changes nothing
#endif
  return p;
}

void FreeBuffer(void* p, std::size_t bytes) noexcept {
  if (bytes < kLarge) ::operator delete(p);
  else std::free(p);
}

}  // namespace volmar::zip::detail
