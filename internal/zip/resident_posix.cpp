#include "internal/zip/zip.h"

namespace volmar::zip {

// The kernel fills pages that a read() meets for the first time as fast as
// it would fill them after they were touched: there is nothing to gain.
void MakeResident(std::span<std::uint8_t>) noexcept {}

}  // namespace volmar::zip
