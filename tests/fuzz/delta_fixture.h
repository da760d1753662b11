#pragma once
// The fixed releases that the delta fuzzers rebuild against: a small base
// installed in a home (its `app` folder and active marker), a target made
// from it with every way the recipe knows (two patches, copies, a rename and
// a whole file), and the deltas between them. Everything here is
// deterministic, so that the seed generator and the fuzzers, separate
// programs, agree on the base's identity byte for byte.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace volmar::fuzzdelta {

using Bytes = std::vector<std::uint8_t>;
using Files = std::map<std::string, Bytes>;

struct Release {
  Files files;
  std::string manifest;  // the text of its volmar-payload.json
  std::int64_t sequence = 0;
  std::string identity;  // the SHA-256 of `manifest`
};

const Release& Base();
const Release& Target();

// The target file that the patch fuzzer's input makes, and its base file.
inline constexpr const char* kPatchedPath = "client/data.bin";

// Writes `home`/app with the base release and `home`/active-app.json naming
// it; `home` must exist and be empty.
void LayHome(const std::string& home);

// A patch as `zstd --patch-from` makes one: `base` as the prefix,
// long-distance matching; `declareSize` and `checksum` as the frame flags.
Bytes MakePatch(const Bytes& base, const Bytes& target, bool declareSize = true, bool checksum = false,
                int level = 3);

// Seeds for the archive fuzzer: a sound delta and deltas that fail at each
// later stage (the base's identity, a base path, a damaged or overlong
// patch, bytes after a frame), named.
std::vector<std::pair<std::string, Bytes>> DeltaSeeds();

// Seeds for the patch fuzzer: zstd frames that make kPatchedPath's target
// from its base, and near misses.
std::vector<std::pair<std::string, Bytes>> PatchSeeds();

// The sound delta with `frame` as the patch entry of kPatchedPath (stored,
// its CRC-32 right), so that every input reaches the decoder.
Bytes DeltaAroundPatch(const Bytes& frame);

}  // namespace volmar::fuzzdelta
