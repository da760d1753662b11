#pragma once
// File handling of the release tools (Linux release machines): every file is
// either written whole under its final name or not at all.

#include <cstdint>
#include <string>

#include "internal/errors/error.h"

namespace volmar::release {

bool PathExists(const std::string& path);

// Creates `dir` (with missing parents, the new ones owner-only) unless it is
// already a folder.
Error MakeOwnerOnlyFolder(const std::string& dir);
// Creates missing folders of `dir` with the usual permissions.
Error MakeFolders(const std::string& dir);

// Reads a whole file; a file longer than `limit` fails with `tooLong`.
Error ReadWholeFile(const std::string& path, std::uint64_t limit, const std::string& tooLong, std::string& out);

// Writes a file that must not exist yet, with `mode`, flushed to disk.
Error WriteNewFile(const std::string& path, const std::string& content, unsigned mode);

// Refuses what stands in the way of a file at `path` under `root`: a symbolic
// link anywhere below the root (a link would put the file elsewhere), a
// non-folder where a folder goes, or something other than a regular file at
// `path` itself. Missing parts are fine: they are made when the file is placed.
Error CheckPlaceUnder(const std::string& root, const std::string& path);

// An exclusive lock on a lock file (made if missing), held until destroyed or
// until the process ends, however it ends.
class ExclusiveLock {
 public:
  ExclusiveLock() = default;
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  ~ExclusiveLock();
  // Takes the lock without waiting; `busy` when another holder has it.
  Error TryTake(const std::string& path, bool& busy);

 private:
  int fd_ = -1;
};

// Removes the temporary files that a publish cut short left in `dir` (only
// regular files with PlaceFile's temporary names; nothing else is touched).
// Only for a caller that holds the root's lock: no other publish is writing one.
void RemoveLeftTemporaryFiles(const std::string& dir);

// Removes the file at `path`, or the folder `dir` when it is empty; nothing
// else, and quietly when there is nothing to remove.
void RemoveFile(const std::string& path);
void RemoveEmptyFolder(const std::string& dir);

// Writes `content` to a temporary file beside `path`, flushes it, then puts it
// in place in one step: with `replace` over any file there, otherwise only
// where nothing is (failing then, and leaving `path` as it was).
Error PlaceFile(const std::string& path, const std::string& content, bool replace);

}  // namespace volmar::release
