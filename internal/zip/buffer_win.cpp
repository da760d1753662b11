#include <new>

#include "internal/zip/zip.h"

namespace volmar::zip::detail {

// Large pages need a privilege that a per-user setup does not have; the
// ordinary heap serves.
void* AllocateBuffer(std::size_t bytes) { return ::operator new(bytes); }
void FreeBuffer(void* p, std::size_t) noexcept { ::operator delete(p); }

}  // namespace volmar::zip::detail
