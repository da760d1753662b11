#pragma once
// A delta setup program is handed over at most once for each release and
// installation. Its base may be damaged where the check cannot see it, or its
// setup program may fail otherwise; taking the delta again at every start
// would show the player that failure at every start. The record in the update
// cache names the release and the base of the delta that had its chance;
// while it names them, the check takes the release's own setup program.

#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/release/release.h"

namespace volmar::launcher {

// The record in the update cache.
inline constexpr char kDeltaRecordFile[] = "delta-spent.json";

// Whether the record in `cache` names base `from` and `release` (its sequence
// and its setup program's digest) or a later release. A record that is a link, unreadable or
// not one that this launcher writes says nothing that can be trusted: the
// delta is taken for spent, and `damaged` is set.
bool IsDeltaSpent(const std::string& cache, const release::UpdateManifest& release, const std::string& from,
                  bool& damaged);

// Puts the record for the delta of `release` from `from` in place, in one
// rename: a run that ends meanwhile leaves the old record or the new one.
Error RecordDeltaSpent(const std::string& cache, const release::UpdateManifest& release, const std::string& from);

// Whether `name` is the record's temporary file, left by a run that ended
// between writing it and putting it in place.
bool IsDeltaRecordTemporary(std::string_view name);

}  // namespace volmar::launcher
