/*
 * Fills the span with a single BCryptGenRandom call; the system-preferred flag requires the null
 * algorithm handle.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>

#include "internal/platform/random.h"

namespace volmar::platform {

Error RandomBytes(std::span<std::uint8_t> out) {
  NTSTATUS status =
      BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // A negative NTSTATUS means failure; the status itself, not GetLastError, becomes the error's
  // code.
  if (status < 0) {
    char text[64];
    std::snprintf(text, sizeof text, "BCryptGenRandom failed with status 0x%08lx",
                  static_cast<unsigned long>(status));
    return Error::make(text, static_cast<std::uint32_t>(status));
  }
  return {};
}

}  // namespace volmar::platform
