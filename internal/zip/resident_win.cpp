#include "internal/zip/zip.h"

namespace volmar::zip {

// A ReadFile into pages that were never touched takes a slow path for each of
// them under Wine; on Windows, touching them first costs what the read's own
// page faults would.
void MakeResident(std::span<std::uint8_t> bytes) noexcept {
  constexpr std::size_t kPage = 4096;
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); i += kPage) p[i] = 0;
}

}  // namespace volmar::zip
