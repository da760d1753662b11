/*
 * Draws random names for the run's work directory until an exclusive create succeeds, so a folder
 * that already exists is not taken over.
 */
#include "cmd/setup/workdir.h"

#include <string_view>

#include "cmd/setup/paths.h"
#include "cmd/setup/texts.h"
#include "internal/platform/dirs.h"
#include "internal/platform/random.h"
#include "internal/platform/syserror.h"

namespace volmar::setup {

Error CreateWorkDir(const std::string& tempFolder, std::string& workDir, const RandomSource& random) {
  Error last;
  for (int attempt = 0; attempt < kWorkDirAttempts; ++attempt) {
    std::uint32_t n = 0;
    if (Error e = random ? random(n) : platform::RandomUint32(n)) return e;
    std::string name = std::string(kWorkDirPrefix) + std::to_string(n);
    std::string_view rest[] = {name};
    std::string candidate = JoinNative(tempFolder, rest);
    last = platform::CreateDirExclusive(candidate);
    if (!last) {
      workDir = std::move(candidate);
      return {};
    }
    // A new number can cure only a taken name; other failures, such as a missing temporary folder,
    // end the loop at once.
    if (last.systemCode() != platform::kErrorAlreadyExists) return last;
  }
  return last;
}

}  // namespace volmar::setup
