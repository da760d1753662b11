#pragma once
// A release that the installation rolled back is deferred: the installation
// procedure refuses its sequence in every automatic run until a higher one
// comes. Handing over to it would only end this launcher for a setup program
// that is sure to refuse, at every start, so the check treats it as no newer
// release. The record is the rollback's; this only reads it.

#include <cstdint>
#include <string>

namespace volmar::launcher {

// The rollback's record in the installation home.
inline constexpr char kFailureRecordFile[] = "launcher-update-failure.json";

// Whether the failure record in `home` names `sequence`. A record that is
// missing, a link, unreadable or malformed defers nothing: the installation
// procedure then decides, as it would without this check.
bool IsDeferredRelease(const std::string& home, std::uint64_t sequence);

}  // namespace volmar::launcher
