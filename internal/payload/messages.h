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

// A delta payload: its recipe and what it asks of the archive. A text that
// ends in ": " is followed by the quoted path or entry name.
inline constexpr std::string_view kDeltaRecipeMissing = "missing/large delta recipe";
inline constexpr std::string_view kDeltaRecipeInvalid = "invalid delta recipe: ";  // followed by what is wrong
inline constexpr std::string_view kDeltaTargetMismatch = "delta target is not the payload's manifest";
inline constexpr std::string_view kDeltaSequence = "delta target sequence is not above its base";
inline constexpr std::string_view kDeltaReservedPath = "delta target path is reserved: ";
inline constexpr std::string_view kDeltaNotMade = "delta makes no file for: ";
inline constexpr std::string_view kDeltaNotListed = "delta makes a file the manifest does not list: ";
inline constexpr std::string_view kDeltaBasePath = "delta base path ";  // the quoted path, ": ", the rule's text
inline constexpr std::string_view kDeltaEntryMissing = "delta entry missing: ";
inline constexpr std::string_view kDeltaEntryReused = "delta entry used twice: ";
inline constexpr std::string_view kDeltaEntryUnused = "delta entry not used: ";
inline constexpr std::string_view kDeltaPatchName = "delta patch entry out of order: ";
inline constexpr std::string_view kDeltaWholeName = "delta whole entry is not its own path: ";
inline constexpr std::string_view kDeltaPatchDamaged = "delta patch damaged: ";
inline constexpr std::string_view kDeltaPatchOverflow = "delta patch output exceeds the declared size: ";

// A delta payload against the installation it is applied to.
inline constexpr std::string_view kDeltaNoInstallation = "no installation to apply this delta to";
inline constexpr std::string_view kDeltaOtherRelease = "another release is installed than this delta's base";
inline constexpr std::string_view kDeltaMarkerInvalid = "active marker unreadable: ";  // followed by the reader's words
inline constexpr std::string_view kDeltaBaseNotInRelease = "delta base path not in the installed release: ";
inline constexpr std::string_view kDeltaBaseMissing = "delta base file missing: ";
inline constexpr std::string_view kDeltaBaseChanged = "delta base file changed: ";
inline constexpr std::string_view kLinkInInstallation = "link in the installation: ";  // followed by the path

// payload-extract, given the wrong kind of payload for its command line.
inline constexpr std::string_view kDeltaNeedsBase = "a delta payload needs --base APP_FOLDER";
inline constexpr std::string_view kBaseForFullPayload = "not a delta payload: --base is only for a delta";

}  // namespace volmar::payload::msg
