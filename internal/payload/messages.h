#pragma once
// The fixed texts of payload validation, each in one place.

#include <string_view>

namespace volmar::payload::msg {

inline constexpr std::string_view kSizeLimit = "payload exceeds size limit";
inline constexpr std::string_view kStaging = "staging: %w";
inline constexpr std::string_view kEntryCount = "invalid entry count";
inline constexpr std::string_view kNamed = "%q: %w";  // the name quoted, then the rule's text
inline constexpr std::string_view kDuplicate = "duplicate name: ";  // followed by the quoted name
inline constexpr std::string_view kNotRegular = "payload contains directory/symlink/special file";
inline constexpr std::string_view kUncompressedLimit = "uncompressed size limit exceeded";
inline constexpr std::string_view kSizeMismatch = "archive size mismatch";
inline constexpr std::string_view kInventoryMissing = "missing/large inventory";
inline constexpr std::string_view kInventoryMismatch = "inventory mismatch";
inline constexpr std::string_view kIntegrity = "payload integrity mismatch: ";  // followed by the key

inline constexpr std::string_view kOutOfMemory = "out of memory";

// Only validation without staging says this (followed by the quoted name):
// staging meets the same collision as a failure to write, in the file
// system's words.
inline constexpr std::string_view kPathCollision = "path collides with another entry: ";

inline constexpr std::string_view kInvalidName = "invalid entry name";
inline constexpr std::string_view kTraversal = "path traversal or unusual name";
inline constexpr std::string_view kReserved = "reserved Windows name";

}  // namespace volmar::payload::msg
