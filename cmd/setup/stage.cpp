#include "cmd/setup/stage.h"

#include "cmd/setup/paths.h"
#include "internal/payload/delta.h"
#include "internal/payload/messages.h"
#include "internal/payload/payload.h"

namespace volmar::setup {

Error StagePayload(std::span<const std::uint8_t> payload, const std::string& stagingDir,
                   const std::optional<std::string>& localAppData) {
  if (!payload::IsDelta(payload)) return payload::ValidateAndExtract(payload, stagingDir);
  // Found as the installation chain finds it, which then installs the
  // rebuilt release into that same home.
  const std::string home = InstallationHome(localAppData);
  if (home.empty()) return Error::make(std::string(payload::msg::kDeltaNoInstallation));
  return payload::RebuildDeltaInHome(payload, home, stagingDir);
}

}  // namespace volmar::setup
