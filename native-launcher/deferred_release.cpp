#include "native-launcher/deferred_release.h"

#include <algorithm>
#include <string_view>

#include "internal/release/json.h"
#include "internal/platform/files.h"
#include "native-launcher/signed_update.h"

namespace volmar::launcher {

namespace {

// The record holds a sequence and a digest; anything much longer is not one.
constexpr std::size_t kMaxRecordBytes = 65536;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

bool IsDeferredRelease(const std::string& home, std::uint64_t sequence) {
  std::string content;
  bool missing = false;
  if (platform::ReadSmallFile(platform::Join(home, kFailureRecordFile), kMaxRecordBytes, content, missing) || missing)
    return false;
  std::string_view text = content;
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  JsonValue record;
  if (ParseJson(text, JsonLimits{kMaxRecordBytes, kMaxJsonDepth}, record) || !record.isObject()) return false;
  // The installation procedure reads the record with PowerShell, which finds
  // a member in any letter case and keeps the last of repeated ones: a
  // record that could read differently there defers nothing.
  const JsonValue* recorded = nullptr;
  for (const auto& [key, value] : record.members) {
    if (!std::ranges::equal(key, std::string_view("sequence"),
                            [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) == b; }))
      continue;
    if (recorded) return false;
    recorded = &value;
  }
  std::uint64_t value = 0;
  if (!recorded || ReadJsonInteger(*recorded, 0, kMaxJsonInteger, value) != JsonInteger::Ok) return false;
  return value == sequence;
}

}  // namespace volmar::launcher
