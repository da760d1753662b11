#pragma once
// What a release service laid out by `publish` offers right now, and whether
// launchers can take it.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace volmar::release {

// Prints the published release's sequence, launcher version, channel, rollout
// percent, expiry (judged at Unix time `now`) and deltas (each one's base and
// size), and puts into `problems` one line for each thing that would keep
// launchers from taking it: an expired document, a setup program or delta
// setup program missing at its URL's path or other than the one that the
// document names, and, with `publicKeyPath`, a document that the
// launchers trusting that key would refuse. Fails when nothing is published
// under `root` or the document there cannot be read (or is reached through a
// symbolic link, which a web server might not serve as it is).
Error PrintStatus(const std::string& root, const std::string& publicKeyPath, std::int64_t now, std::ostream& out,
                  std::vector<std::string>& problems);

}  // namespace volmar::release
