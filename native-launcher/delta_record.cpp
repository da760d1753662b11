#include "native-launcher/delta_record.h"

#include "internal/platform/files.h"
#include "internal/release/json.h"
#include "internal/release/text.h"

namespace volmar::launcher {

namespace {

using release::JsonValue;

// Three members, a sequence and two digests; anything much longer is not one.
constexpr std::size_t kMaxRecordBytes = 1024;
// WriteFileAtomic's temporary file: the name, this and 32 lowercase hexadecimal digits.
constexpr std::string_view kTemporaryInfix = ".new-";

const JsonValue* Text(const JsonValue& record, std::string_view name) {
  const JsonValue* v = record.find(name);
  return v && v->kind == JsonValue::Kind::String ? v : nullptr;
}

}  // namespace

bool IsDeltaSpent(const std::string& cache, const release::UpdateManifest& release, const std::string& from,
                  bool& damaged) {
  damaged = true;
  std::string content;
  bool missing = false;
  // A link or anything but a regular file is an error here, never followed.
  if (platform::ReadSmallFile(platform::Join(cache, kDeltaRecordFile), kMaxRecordBytes, content, missing)) return true;
  if (missing) {
    damaged = false;
    return false;
  }
  JsonValue record;
  if (release::ParseJson(content, release::JsonLimits{kMaxRecordBytes, release::kMaxJsonDepth}, record) || !record.isObject() ||
      record.members.size() != 3)
    return true;
  const JsonValue* sequence = record.find("sequence");
  const JsonValue* sha256 = Text(record, "sha256");
  const JsonValue* base = Text(record, "from");
  std::uint64_t recorded = 0;
  // Three members of three names: each is there once.
  if (!sequence || !sha256 || !base ||
      release::ReadJsonInteger(*sequence, 0, release::kMaxJsonInteger, recorded) != release::JsonInteger::Ok)
    return true;
  damaged = false;
  if (base->text != from) return false;
  // A later release's delta from this base had its chance, and this base is
  // still installed: an earlier release's delta from it (a document that the
  // service offers again) would fail as that one did, and the two would take
  // turns at every start.
  return recorded > release.Sequence || (recorded == release.Sequence && sha256->text == release.Sha256);
}

Error RecordDeltaSpent(const std::string& cache, const release::UpdateManifest& release, const std::string& from) {
  // Both digests are lowercase hexadecimal (the document's rules and the
  // active marker's match with an offer): nothing to escape.
  return platform::WriteFileAtomic(platform::Join(cache, kDeltaRecordFile),
                                   "{\"sequence\": " + std::to_string(release.Sequence) + ", \"sha256\": \"" +
                                       release.Sha256 + "\", \"from\": \"" + from + "\"}");
}

bool IsDeltaRecordTemporary(std::string_view name) {
  const std::string prefix = kDeltaRecordFile + std::string(kTemporaryInfix);
  return name.starts_with(prefix) && release::IsLowerHex(name.substr(prefix.size()), 32);
}

}  // namespace volmar::launcher
