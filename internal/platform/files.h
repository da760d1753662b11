#pragma once
// The file-system operations of the native launcher and of the setup
// program's staging. Paths are UTF-8; the Windows side converts them to UTF-16
// at each call, and a path too long for the classic limit reaches the system in
// its "\\?\" form, so that deep payload paths under a long temporary folder
// work as well as short ones. Nothing here follows a symbolic link, junction or
// other reparse point unless it says so.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace volmar::platform {

// '\\' on Windows, '/' elsewhere.
char Separator();
// `name` below `dir`: one name, or names separated by "/" (an archive entry's
// path), whose "/" become the platform's separator.
std::string Join(std::string_view dir, std::string_view name);
// The folder that holds `path` ("" when there is none).
std::string Parent(std::string_view path);

enum class EntryKind { Missing, File, Directory, ReparsePoint, Other };

// What is at `path` itself (a link is reported as ReparsePoint, never followed).
Error Inspect(const std::string& path, EntryKind& kind);

// Creates one new folder: fails when anything is at its name already or its
// parent is missing. Only its owner may use it on POSIX; on Windows it takes
// its parent's access list.
Error MakeDirectory(const std::string& path);

// Creates `path` and every missing parent, one folder at a time as
// MakeDirectory makes them; succeeds when it is a folder already (or a link to
// one), fails when something else is in the way.
Error MakeDirectories(const std::string& path);

// Whether a written file is forced to disk before it is closed: a file that a
// rename then puts in place, or that must outlast a power cut, is. A staged
// file is of no use after a crash (the next run stages into a new folder, and
// the installer forces its own copies to disk), and is only closed.
enum class Flush { ToDisk, Skip };

// A file being written: created exclusively (the name must be new) and shared
// with nobody while it is open.
class NewFile {
 public:
  NewFile();
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // On Windows what a scanner holds for a moment is waited out, as for the
  // renames and deletions below. The path is kept for the error texts before
  // the file exists: running out of memory then leaves no file behind.
  Error Create(const std::string& path);
  // Opens a download kept from an earlier run to write more of it, or creates
  // it; shared with nobody while it is open, as Create's. `size` is what it
  // already holds, and writes go on after it. `busy` (without an error) when
  // another process has it open; a link or anything but a regular file fails.
  Error Resume(const std::string& path, std::uint64_t& size, bool& busy);
  // Empties the file so that writing starts again from its first byte.
  Error Restart();
  Error Write(std::span<const std::uint8_t> data);
  // Closes the file, with Flush::ToDisk after forcing its contents to disk,
  // and reports what fails.
  Error Finish(Flush flush);
  // Closes without a word: after a failure, or to let the file go.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A file opened for reading without following a link; while it is open nobody
// can write, rename or delete it, so that what was checked is what is used.
class CheckedFile {
 public:
  CheckedFile();
  ~CheckedFile();
  CheckedFile(const CheckedFile&) = delete;
  CheckedFile& operator=(const CheckedFile&) = delete;

  // `missing` and `reparse` report those two conditions without an error.
  Error Open(const std::string& path, bool& missing, bool& reparse);
  std::uint64_t Size() const;
  // Reads up to `buffer.size()` bytes; 0 at the end.
  Error Read(std::span<std::uint8_t> buffer, std::size_t& got);
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Real-time antivirus scanners open a file for a moment right after it was
// written and closed; a rename or deletion of it (or of a folder that holds it)
// meanwhile fails with access denied or a sharing or lock violation. Renames,
// replacements and deletions below therefore run again on those errors, with
// growing pauses, until they succeed, fail otherwise or the budget is spent;
// then they fail as before.
inline constexpr std::chrono::milliseconds kRetryFirstPause{10};
inline constexpr std::chrono::milliseconds kRetryLongestPause{500};
inline constexpr std::chrono::milliseconds kRetryBudget{5000};

// The error codes of the platform that such a scan causes (none on Linux).
bool IsTransientFileError(std::uint32_t code);

// Runs `attempt` until it succeeds, returns an error whose system code is not
// `transient`, or the pauses would exceed kRetryBudget; returns the last result.
Error RetryTransient(const std::function<Error()>& attempt, const std::function<bool(std::uint32_t)>& transient,
                     const std::function<void(std::chrono::milliseconds)>& pause);
// The same with the platform's transient errors and a real sleep.
Error RetryTransient(const std::function<Error()>& attempt);

// Renames a file; fails when `to` exists.
Error RenameNoReplace(const std::string& from, const std::string& to);
// Renames a file over `to`, which may exist; one step for a reader of `to`.
Error RenameReplacing(const std::string& from, const std::string& to);

// Replaces `path` with `content` in one rename (a reader sees the old or the
// new content, never a part).
Error WriteFileAtomic(const std::string& path, std::string_view content);

// Reads a whole regular file of at most `maxBytes`; `missing` when there is none.
Error ReadSmallFile(const std::string& path, std::size_t maxBytes, std::string& content, bool& missing);

// Appends to a file, creating it when missing.
Error AppendToFile(const std::string& path, std::string_view content);

// Creates a new file with this content; fails when it exists.
Error WriteNewFile(const std::string& path, std::string_view content, Flush flush);

bool Exists(const std::string& path);
Error RemoveFile(const std::string& path);
// The names of the entries in a folder ("." and ".." left out).
Error ListFolder(const std::string& path, std::vector<std::string>& names);
// Deletes a regular file that nobody has open: a file that another process is
// still writing (a NewFile) is left alone, and so is a link or a folder. True
// when the file was deleted.
bool RemoveFileNotInUse(const std::string& path);

// An entry opened by its name without following a link (a file, a link or a
// folder), held for a decision about it: what a regular file holds can be read,
// and the entry can be moved to another name. The move takes always the entry
// that was opened, never one that another process put at its name since.
class HeldEntry {
 public:
  HeldEntry();
  ~HeldEntry();
  HeldEntry(const HeldEntry&) = delete;
  HeldEntry& operator=(const HeldEntry&) = delete;

  // `missing` when nothing is at `path`.
  Error Open(const std::string& path, bool& missing);
  EntryKind Kind() const;
  // The whole content of a regular file of at most `maxBytes`; anything else
  // is an error.
  Error Read(std::size_t maxBytes, std::string& content);
  // Renames the entry to `to`, which must not exist. When another process has
  // moved it away meanwhile, it fails or takes it from where it is now; what
  // is at the old name then stays where it is.
  Error MoveTo(const std::string& to);
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An open handle on a file, created when missing, opened for reading and writing
// with no sharing at all: it succeeds only when no other process has the file
// open, and while it is held no other process can open it.
class ExclusiveHandle {
 public:
  ExclusiveHandle();
  ~ExclusiveHandle();
  ExclusiveHandle(const ExclusiveHandle&) = delete;
  ExclusiveHandle& operator=(const ExclusiveHandle&) = delete;
  Error Open(const std::string& path);
  bool IsOpen() const;
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace volmar::platform
