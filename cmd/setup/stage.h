#pragma once
// Staging the embedded payload: a full payload is validated and extracted; a
// delta payload is rebuilt from the release installed in the home, which is
// only read. Either way the staging directory then holds a full payload with
// its manifest written last, and the run goes on in the same way.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "internal/errors/error.h"

namespace volmar::setup {

// `localAppData` is the value of LOCALAPPDATA (nullopt when unset); only a
// delta needs it.
Error StagePayload(std::span<const std::uint8_t> payload, const std::string& stagingDir,
                   const std::optional<std::string>& localAppData);

}  // namespace volmar::setup
