#pragma once
// The delta payload between two releases (docs/delta-payload.md): the target
// release's files made from the base release's, each copied, patched or
// carried whole, in a ZIP archive under the rules of every payload.

#include <cstdint>
#include <ostream>
#include <string>

#include "internal/errors/error.h"

namespace volmar::release {

struct DeltaRequest {
  std::string fromPath;  // the base release: a setup program or a payload archive
  std::string toPath;    // the target release, the same way
  std::string outPath;   // the delta payload archive
};

// How a delta compares with the full setup program of its target.
struct DeltaSizes {
  std::uint64_t delta = 0;  // the delta payload archive
  std::uint64_t full = 0;   // the target's setup program (or its payload archive, when given that)
  std::int64_t baseSequence = 0;
  std::int64_t targetSequence = 0;
};

// A delta larger than this share of the full setup program is refused.
inline constexpr std::uint64_t kMaxDeltaPercent = 60;

// Makes the delta payload in memory: the same two inputs give the same bytes.
// Refuses (nothing made) releases of different projects, a target whose
// sequence is not above the base's, a target that holds a name of the delta's
// own, and a delta larger than kMaxDeltaPercent of the full setup program.
Error MakeDelta(const std::string& fromPath, const std::string& toPath, std::string& archive, DeltaSizes& sizes);

// MakeDelta, then writes the archive to request.outPath in one step and
// prints the sizes; on a refusal nothing is written.
Error WriteDelta(const DeltaRequest& request, std::ostream& out);

}  // namespace volmar::release
