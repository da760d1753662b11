#include "native-launcher/boxes.h"

#include <atomic>

#include "native-launcher/messages.h"
#include "internal/platform/environment.h"

namespace volmar::launcher {

namespace {
// Read by the window's thread and the render deadline's as well.
std::atomic<bool> boxesAllowed{true};
}  // namespace

std::optional<std::string> TakeHealthVariable() {
  std::optional<std::string> value = platform::LookupEnv(text::kHealthVariable);
  if (value) {
    boxesAllowed.store(false);
    (void)platform::UnsetEnv(text::kHealthVariable);
  }
  return value;
}

bool BoxesAllowed() { return boxesAllowed.load(); }

void AllowBoxes() { boxesAllowed.store(true); }

}  // namespace volmar::launcher
