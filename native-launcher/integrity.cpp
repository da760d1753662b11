/*
 * Hashes the files under the app folder in list order and compares them with the SHA-256 digests
 * compiled in, stopping at the first mismatch or error, on which RunLauncher ends the start with
 * exit code 1.
 */
#include "native-launcher/integrity.h"

#include <vector>

#include "internal/crypto/sha256.h"
#include "native-launcher/messages.h"
#include "internal/platform/files.h"
#include "internal/release/text.h"

namespace volmar::launcher {

namespace {
constexpr IntegrityEntry kList[] = {
#include "integrity_list.inc"
};

std::string InstalledPath(const std::string& appDir, const char* relative) { return platform::Join(appDir, relative); }
}  // namespace

std::span<const IntegrityEntry> InstalledFileList() { return kList; }

Error CheckInstalledFiles(const std::string& appDir, std::span<const IntegrityEntry> list) {
  std::vector<std::uint8_t> buffer(65536);
  for (const IntegrityEntry& entry : list) {
    const std::string path = InstalledPath(appDir, entry.path);
    // Built before the open, so that every failure below starts with the same text and path.
    const Error refused = Error::make(std::string(text::kIntegrityCheckFailed) + path);
    platform::CheckedFile file;
    bool missing = false, reparse = false;
    if (Error e = file.Open(path, missing, reparse)) return Error::make(refused.text() + " (" + e.text() + ")", e.systemCode());
    if (missing || reparse) return refused;
    Sha256 hash;
    for (;;) {
      std::size_t got = 0;
      if (Error e = file.Read(buffer, got)) return Error::make(refused.text() + " (" + e.text() + ")", e.systemCode());
      if (got == 0) break;
      // Only `got` bytes count: the rest of the shared buffer may hold an earlier read's data.
      hash.update(std::span<const std::uint8_t>(buffer.data(), got));
    }
    // Compared as text: a digest listed in capitals would refuse an intact file.
    if (release::LowerHex(hash.finish()) != entry.sha256) return refused;
  }
  return {};
}

}  // namespace volmar::launcher
