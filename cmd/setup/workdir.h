#pragma once
// The work directory of one run: "volmar-installer-" and the decimal digits of a
// random 32-bit number, created exclusively in the temporary folder.

#include <cstdint>
#include <functional>
#include <string>

#include "internal/errors/error.h"

namespace volmar::setup {

using RandomSource = std::function<Error(std::uint32_t&)>;

// Creates the work directory, drawing a new number while the name is taken, up
// to 10,000 attempts in all. Any other failure, or the last attempt's, is
// returned unchanged. `random` defaults to the system's cryptographic source.
Error CreateWorkDir(const std::string& tempFolder, std::string& workDir,
                    const RandomSource& random = {});

}  // namespace volmar::setup
