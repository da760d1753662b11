#pragma once
// The release installed in an installation home, read as the update chain
// left it: the active marker `active-app.json` names the active release, and
// the application folder `app` holds that release's manifest
// (`volmar-payload.json`, whose bytes' SHA-256 is the release's identity) and
// its files. Nothing here follows a link or other reparse point, and nothing
// is written. The delta rebuild reads its base so, and the launcher proves
// the base of a delta before it takes one.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/payload/payload.h"
#include "internal/platform/files.h"

namespace volmar::payload {

// The installation home's application folder and active marker.
inline constexpr std::string_view kAppFolderName = "app";
inline constexpr std::string_view kActiveMarkerName = "active-app.json";

// A release as the state documents name it: the SHA-256 of its manifest's
// bytes and its sequence.
struct ReleaseName {
  std::string identity;
  std::int64_t sequence = 0;
};

// The release that the active marker of the installation home `home` names
// (`payloadSha256` and `sequence`). Neither the home nor the marker may be a
// link.
Error ReadActiveRelease(const std::string& home, ReleaseName& out);

// The manifest of `release` as installed in `appFolder` (the home's `app`,
// not a link): its `volmar-payload.json` must be that release's manifest, by
// the SHA-256 of its bytes and by its sequence.
Error ReadInstalledManifest(const std::string& appFolder, const ReleaseName& release, Manifest& out);

// A path that names an installed file: one that an archive entry could have.
Error CheckInstalledPath(std::string_view path);

// Opens installed file `path` (a payload path, "/" between its parts) under
// `appFolder` for reading, when it has the manifest's `size`. No folder on
// the way and not the file itself may be a link; the open file cannot be
// changed while it is read (on Windows).
Error OpenInstalledFile(const std::string& appFolder, const std::string& path, std::uint64_t size,
                        platform::CheckedFile& file);

// Reads `file` into `out` until `out` is full or the file ends; `have` is
// how much came. A full buffer one byte larger than expected tells of a file
// that grew.
template <typename Buffer>
Error ReadUntilFullOrEnd(platform::CheckedFile& file, Buffer& out, std::size_t& have) {
  have = 0;
  while (have < out.size()) {
    std::size_t got = 0;
    if (Error err = file.Read(std::span(out).subspan(have), got)) return err;
    if (got == 0) break;
    have += got;
  }
  return {};
}

// Proves every file that `manifest` lists in `appFolder` by its size and
// SHA-256, each read in pieces of one fixed buffer, so that the memory taken
// does not grow with the files. `between` runs before each file and each
// piece; its error ends the proof. The first file that fails is the error.
Error ProveInstalledFiles(const std::string& appFolder, const Manifest& manifest,
                          const std::function<Error()>& between);

}  // namespace volmar::payload
