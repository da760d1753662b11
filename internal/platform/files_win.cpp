// The file operations on Win32. Every open of an existing entry uses
// FILE_FLAG_OPEN_REPARSE_POINT, so that a link is seen, never followed; every
// path reaches the system through SystemPath, long ones in their "\\?\" form.
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/syserror.h"
#include "internal/platform/wide_win.h"

namespace volmar::platform {

namespace {
// Picks up the thread's last error, so call it straight after the failed function; another system
// call in between could overwrite the code.
Error LastSystemError(std::string_view context) { return SystemError(GetLastError(), context); }

// The first code means the last name is absent, the second that a folder on the way to it is.
// Callers treat both as an ordinary "missing" answer instead of an error.
bool IsMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Owns one system handle and closes it when it goes out of scope, which covers the early returns
// below. INVALID_HANDLE_VALUE means empty. Copying is deleted because two owners would close the
// same handle twice. To pass a handle on, code copies h and then sets it back to the empty value.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void Reset() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
  bool Valid() const { return h != INVALID_HANDLE_VALUE; }
};

// Whether an open handle is a link or other reparse point, or a folder:
// anything but a plain file.
Error IsLinkOrFolder(HANDLE h, const std::string& path, bool& notAFile) {
  // The question goes to the open handle, not to the path, so the answer holds for the very entry
  // that was opened even if its name has since passed to another.
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return LastSystemError(path);
  // Either bit is enough. A plain file with only the archive bit (0x20) gives false; a junction
  // carries both the folder bit (0x10) and the reparse bit (0x400) and gives true.
  notAFile = (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0;
  return {};
}
}  // namespace

char Separator() { return '\\'; }

// Slashes in the name become backslashes, while dir is kept as it was given: "C:\data" and
// "a/b.txt" give "C:\data\a\b.txt". An empty dir gives the name alone, with no separator in front.
std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  for (char c : name) out += c == '/' ? '\\' : c;
  return out;
}

// Trailing separators are dropped first, but not below three characters, so that "C:\" stays
// whole. Then the path is cut at its last separator: "C:\a\b\" gives "C:\a", and "C:\a" gives
// "C:\" with its separator kept. A name without a separator gives an empty string.
std::string Parent(std::string_view path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  const std::size_t slash = path.find_last_of("\\/");
  if (slash == std::string_view::npos) return {};
  // "C:\" stays the root of its volume; "\\server\share" has no parent above it.
  if (slash == 2 && path.size() > 1 && path[1] == ':') return std::string(path.substr(0, 3));
  // With the last separator at index 0 or 1, as in "\\server", the path comes back unchanged.
  // MakeDirectories relies on this: a parent equal to the path ends its recursion.
  if (slash < 2) return std::string(path);
  return std::string(path.substr(0, slash));
}

// A missing entry is a successful answer here, so callers must look at kind as well as at the
// error. When an error is returned, kind is left untouched.
Error Inspect(const std::string& path, EntryKind& kind) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(SystemPath(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    // A name the system rejects as malformed cannot belong to an existing entry, so it counts as
    // missing too.
    if (IsMissing(code) || code == ERROR_INVALID_NAME) {
      kind = EntryKind::Missing;
      return {};
    }
    return SystemError(code, path);
  }
  // The reparse bit is tested before the folder bit because a link to a folder has both; the other
  // order would report it as a plain folder.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) kind = EntryKind::ReparsePoint;
  else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) kind = EntryKind::Directory;
  else kind = EntryKind::File;
  return {};
}

namespace {
// Puts the operation in front of the path, as in "mkdir C:\a". The code comes in as a value, read
// by the caller before the strings are built here.
Error Failed(const char* op, std::string_view path, DWORD code) {
  return SystemError(code, std::string(op) + " " + std::string(path));
}

// A folder, or a link to one (the link itself is looked at, never followed).
bool IsDirectory(const std::wstring& path) {
  // The failure value has all bits set, the folder bit among them, so it must be ruled out first
  // or a missing path would pass for a folder.
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
}  // namespace

// Makes one level only. A folder that is already there is an error at this point; MakeDirectories
// is the one that forgives it.
Error MakeDirectory(const std::string& path) {
  // No access list of its own: it inherits its parent's.
  if (!CreateDirectoryW(SystemPath(path).c_str(), nullptr)) return Failed("mkdir", path, GetLastError());
  return {};
}

// Works by recursion from the deepest folder upwards. For "C:\a\b\c" where only "C:\a" exists, it
// calls itself for "C:\a\b" and then "C:\a", which returns at once; "b" and then "c" are made as
// the calls unwind.
Error MakeDirectories(const std::string& path) {
  const std::wstring system = SystemPath(path);
  const DWORD a = GetFileAttributesW(system.c_str());
  // If the attributes cannot be read, whatever the reason, the code goes on to create the folder,
  // and a real obstacle shows up as the error of that step.
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Failed("mkdir", path, ERROR_DIRECTORY);
  }
  // The parent first, up to a volume's root ("C:\\") or a share.
  const std::string parent = Parent(path);
  // An empty parent means a bare relative name, and a parent equal to the path means a root;
  // without this test the recursion would not end there.
  if (!parent.empty() && parent != path) {
    if (Error e = MakeDirectories(parent)) return e;
  }
  if (Error e = MakeDirectory(path)) {
    // Someone else may have made it meanwhile; a folder is all that is wanted.
    if (IsDirectory(system)) return {};
    return e;
  }
  return {};
}

// The path serves only the error messages of the later calls; the writing itself goes through the
// handle.
struct NewFile::Impl {
  Handle file;
  std::string path;
};
NewFile::NewFile() : impl_(std::make_unique<Impl>()) {}
NewFile::~NewFile() { Close(); }

// CREATE_NEW fails if the name is taken, so an existing file is not overwritten. The share mode of
// 0 applies from the moment the file appears, which leaves no gap in which RemoveFileNotInUse
// could open it and delete it.
Error NewFile::Create(const std::string& path) {
  Close();
  impl_->path = path;
  const std::wstring system = SystemPath(path);
  HANDLE h = INVALID_HANDLE_VALUE;
  // The handle variable lives outside the lambda so that the result of the successful attempt is
  // still there after the retries.
  if (Error e = RetryTransient([&]() -> Error {
        h = CreateFileW(system.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return Failed("open", path, GetLastError());
        return {};
      })) {
    return e;
  }
  impl_->file.h = h;
  return {};
}

// Opens a partly written file to go on with it, or makes an empty one. There are three outcomes:
// an error, busy with nothing held, or an open file positioned at its end. Callers must check busy
// before they write.
Error NewFile::Resume(const std::string& path, std::uint64_t& size, bool& busy) {
  Close();
  size = 0;
  busy = false;
  impl_->path = path;
  HANDLE h = CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE | GENERIC_READ, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // With a share mode of 0 this code means that somebody else has the file open. It is reported
    // through busy at once, without a retry.
    if (code == ERROR_SHARING_VIOLATION) {
      busy = true;
      return {};
    }
    return SystemError(code, path);
  }
  // Owns the handle until all checks have passed, so each early return below closes it.
  Handle file(h);
  bool notAFile = false;
  if (Error e = IsLinkOrFolder(h, path, notAFile)) return e;
  if (notAFile) return SystemError(ERROR_CANT_ACCESS_FILE, path);
  LARGE_INTEGER end{};
  // One call does two jobs: it reports the length and leaves the position there. For a file of
  // 5000 bytes, size becomes 5000 and the next Write starts at offset 5000.
  if (!SetFilePointerEx(h, LARGE_INTEGER{}, &end, FILE_END)) return LastSystemError(path);
  size = static_cast<std::uint64_t>(end.QuadPart);
  impl_->file.h = file.h;
  // Ownership has moved to impl_. Without this line the local owner would close the handle on
  // return and leave impl_ with a dead one.
  file.h = INVALID_HANDLE_VALUE;
  return {};
}

// The order matters: SetEndOfFile cuts the file at the current position, so the position must go
// to the start first. Later writes then begin at offset 0.
Error NewFile::Restart() {
  if (!SetFilePointerEx(impl_->file.h, LARGE_INTEGER{}, nullptr, FILE_BEGIN) || !SetEndOfFile(impl_->file.h)) {
    return LastSystemError("truncate");
  }
  return {};
}

Error NewFile::Write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, while a span may be longer. Pieces of at most 1 MiB always
    // fit: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(impl_->file.h, data.data(), chunk, &written, nullptr)) {
      return Failed("write", impl_->path, GetLastError());
    }
    // Advances by what was really written, so a short write is continued with the rest instead of
    // losing it.
    data = data.subspan(written);
  }
  return {};
}

// Needs an open file. If the flush fails, the handle stays open and is released later by Close or
// the destructor.
Error NewFile::Finish(Flush flush) {
  if (flush == Flush::ToDisk && !FlushFileBuffers(impl_->file.h)) return Failed("flush", impl_->path, GetLastError());
  const HANDLE h = impl_->file.h;
  // Cleared before the close, so that the destructor does not close the same handle again even
  // when CloseHandle reports a failure.
  impl_->file.h = INVALID_HANDLE_VALUE;
  if (!CloseHandle(h)) return Failed("close", impl_->path, GetLastError());
  return {};
}

// Also called by the destructor and at the start of Create and Resume, so it has to cope with
// nothing being open. It leaves the file on disk, finished or not.
void NewFile::Close() {
  if (impl_) impl_->file.Reset();
}

struct CheckedFile::Impl {
  Handle file;
  std::uint64_t size = 0;
};
CheckedFile::CheckedFile() : impl_(std::make_unique<Impl>()) {}
CheckedFile::~CheckedFile() { Close(); }

// A missing entry and a refused one are reported through the flags, not as errors, and in both
// cases nothing is held. Read may follow only when there is no error and both flags are false.
Error CheckedFile::Open(const std::string& path, bool& missing, bool& reparse) {
  Close();
  missing = reparse = false;
  // Readers may share it; nobody may write, rename or delete it meanwhile.
  HANDLE h = CreateFileW(SystemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (IsMissing(code)) {
      missing = true;
      return {};
    }
    return SystemError(code, path);
  }
  Handle file(h);
  bool notAFile = false;
  if (Error e = IsLinkOrFolder(h, path, notAFile)) return e;
  if (notAFile) {
    reparse = true;  // a link, or not a file at all
    return {};
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return LastSystemError(path);
  impl_->size = static_cast<std::uint64_t>(size.QuadPart);
  impl_->file.h = file.h;
  file.h = INVALID_HANDLE_VALUE;
  return {};
}

// The length as measured by the last successful Open. It is not asked for again, since the share
// mode keeps others from opening the file for writing while it is held.
std::uint64_t CheckedFile::Size() const { return impl_->size; }

// Makes a single read of at most 1 MiB, so got may be smaller than the buffer. Callers repeat it
// until got is 0, which marks the end of the file. On an error got is left as it was.
Error CheckedFile::Read(std::span<std::uint8_t> buffer, std::size_t& got) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 20));
  if (!ReadFile(impl_->file.h, buffer.data(), want, &n, nullptr)) return LastSystemError("read");
  got = n;
  return {};
}

void CheckedFile::Close() {
  if (impl_) impl_->file.Reset();
}

// These codes can come from another process holding the file for a moment. Access denied is
// ambiguous: it is also the answer when the rights are really lacking, so an error of this kind
// may be permanent.
bool IsTransientFileError(std::uint32_t code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

// Without the replace flag an existing target makes the move fail, and without the copy flag so
// does a target on another volume. Write-through makes the call wait until the move has reached
// the disk.
Error RenameNoReplace(const std::string& from, const std::string& to) {
  const std::wstring wfrom = SystemPath(from);
  const std::wstring wto = SystemPath(to);
  return RetryTransient([&]() -> Error {
    if (!MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_WRITE_THROUGH)) return LastSystemError(to);
    return {};
  });
}

namespace {

// FILE_RENAME_INFO with its Flags member, which older headers lack; the layout
// is the same (the flags share the first member's place).
struct RenameInfoEx {
  DWORD Flags;
  HANDLE RootDirectory;
  // Counted in bytes, not characters, and without the closing zero.
  DWORD FileNameLength;
  // Only the start of the name: the rest runs on past the end of the struct, so the buffer around
  // it must be sized by hand.
  WCHAR FileName[1];
};
constexpr int kFileRenameInfoEx = 22;  // FILE_INFO_BY_HANDLE_CLASS::FileRenameInfoEx
constexpr DWORD kRenameReplaceIfExists = 0x1;
// The old file gives up its name at once, while handles already open on it keep working with the
// old content.
constexpr DWORD kRenamePosixSemantics = 0x2;

// Unsupported is kept apart from Failed because it alone sends RenameReplacing on to MoveFileExW;
// a failure is reported with its code.
enum class PosixRename { Done, Failed, Unsupported };

// Replaces `to` even while other processes have it open (with delete sharing):
// Windows 10 1607 and later on NTFS. MoveFileExW fails in that case, and the
// window reads the signal files every two seconds while the check replaces them.
PosixRename RenamePosix(const std::wstring& from, const std::wstring& to, DWORD& code) {
  // Renaming through a handle needs the DELETE right. The reparse flag makes a link itself the
  // thing that is renamed, not its target.
  Handle file(CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.Valid()) {
    code = GetLastError();
    return PosixRename::Failed;
  }
  const std::size_t bytes = to.size() * sizeof(wchar_t);
  // Room for the fields before the name, the name and a closing zero, all zeroed. In a 64-bit
  // build the name starts at offset 20, so a path of 10 characters takes 20 + 20 + 2 = 42 bytes,
  // with FileNameLength set to 20.
  std::vector<unsigned char> buffer(offsetof(RenameInfoEx, FileName) + bytes + sizeof(wchar_t), 0);
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
  info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, to.data(), bytes);
  if (SetFileInformationByHandle(file.h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileRenameInfoEx), info,
                                 static_cast<DWORD>(buffer.size()))) {
    return PosixRename::Done;
  }
  code = GetLastError();
  // Older Windows, or a file system without POSIX semantics (FAT, some network shares).
  if (code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ||
      code == ERROR_CALL_NOT_IMPLEMENTED) {
    return PosixRename::Unsupported;
  }
  return PosixRename::Failed;
}

}  // namespace

// Both ways of renaming sit inside the retried step, so each attempt starts again with the POSIX
// rename and takes the older call only when that one is not supported.
Error RenameReplacing(const std::string& from, const std::string& to) {
  const std::wstring wfrom = SystemPath(from);
  const std::wstring wto = SystemPath(to);
  return RetryTransient([&]() -> Error {
    DWORD code = 0;
    switch (RenamePosix(wfrom, wto, code)) {
      case PosixRename::Done:
        return {};
      case PosixRename::Failed:
        // Does not fall through to MoveFileExW. The error names the target even when it was the
        // source that could not be opened.
        return SystemError(code, to);
      case PosixRename::Unsupported:
        break;
    }
    if (!MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return LastSystemError(to);
    }
    return {};
  });
}

// Does not go through CheckedFile, whose share mode leaves out deletion and would block the rename
// described below. If the file is missing, content keeps its old value; after an error in mid-read
// it may hold a part.
Error ReadSmallFile(const std::string& path, std::size_t maxBytes, std::string& content, bool& missing) {
  missing = false;
  // Shared with everyone: the signal files are replaced by a rename while the
  // window reads them, and a reader must never make that rename fail.
  Handle file(CreateFileW(SystemPath(path).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.Valid()) {
    const DWORD code = GetLastError();
    if (IsMissing(code)) {
      missing = true;
      return {};
    }
    return SystemError(code, path);
  }
  bool notAFile = false;
  if (Error e = IsLinkOrFolder(file.h, path, notAFile)) return e;
  if (notAFile) return Error::make("not a regular file: " + path);
  content.clear();
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.h, buffer, sizeof buffer, &got, nullptr)) return LastSystemError(path);
    if (got == 0) break;
    // Checked before appending, so content does not grow past maxBytes. With a limit of 5000, a
    // file of 5000 bytes passes as 4096 + 904, while one of 6000 fails at 4096 + 1904. Counting
    // what is read also covers a file that grows meanwhile, which the share mode allows.
    if (content.size() + got > maxBytes) return Error::make("file too large: " + path);
    content.append(buffer, got);
  }
  return {};
}

// With the append right alone, writes land at the current end of the file, wherever that is by
// then. Write sharing lets several appenders have it open together; deletion is not shared, so the
// file cannot be renamed or deleted during the call.
Error AppendToFile(const std::string& path, std::string_view content) {
  Handle file(CreateFileW(SystemPath(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.Valid()) return LastSystemError(path);
  DWORD written = 0;
  if (!WriteFile(file.h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
      written != content.size()) {
    return LastSystemError(path);
  }
  return {};
}

// Any failure to read the attributes counts as absence, even one caused by lacking rights; Inspect
// tells these cases apart. A link counts as existing whether or not its target does.
bool Exists(const std::string& path) {
  return GetFileAttributesW(SystemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A file that is already gone is an error here, not a success. For a symbolic link, the link is
// deleted and its target stays.
Error RemoveFile(const std::string& path) {
  return RetryTransient([&]() -> Error {
    if (!DeleteFileW(SystemPath(path).c_str())) return LastSystemError(path);
    return {};
  });
}

Error ListFolder(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  WIN32_FIND_DATAW entry;
  // The search call already delivers the first entry, which is why the loop below handles an entry
  // before it asks for the next.
  HANDLE find = FindFirstFileW(SystemPath(Join(path, "*")).c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return LastSystemError(path);
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(Narrow(name));
  } while (FindNextFileW(find, &entry));
  // Saved before FindClose, which could overwrite it. The loop ends in the same way at the end of
  // the list and on a failure; only this code tells them apart. After a failure, names holds the
  // entries found so far.
  const DWORD code = GetLastError();
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return SystemError(code, path);
  return {};
}

bool RemoveFileNotInUse(const std::string& path) {
  // No sharing at all: the open fails while anybody else has the file open.
  // The link itself is opened, never its target.
  Handle file(CreateFileW(SystemPath(path).c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // False covers a file in use, a missing one and one that may not be opened; the caller cannot
  // tell which.
  if (!file.Valid()) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(file.h, FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return false;
  }
  FILE_DISPOSITION_INFO disposition{};
  // Marks the open file itself for deletion, and it disappears when the handle closes on return.
  // Because the check and the deletion use the same handle, they cannot hit two different entries.
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(file.h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// The handle is what identifies the entry. The path is the name it was opened by, or the one
// MoveTo last gave it, and serves the messages.
struct HeldEntry::Impl {
  Handle entry;
  std::string path;
  EntryKind kind = EntryKind::Missing;
};
HeldEntry::HeldEntry() : impl_(std::make_unique<Impl>()) {}
HeldEntry::~HeldEntry() { Close(); }

Error HeldEntry::Open(const std::string& path, bool& missing) {
  Close();
  missing = false;
  const std::wstring wide = SystemPath(path);
  // Shared with everyone, so that readers and the other launchers' opens go on;
  // DELETE for the rename by this handle.
  HANDLE h = INVALID_HANDLE_VALUE;
  Error e = RetryTransient([&]() -> Error {
    // GENERIC_READ is for Read and DELETE for MoveTo. Without FILE_FLAG_BACKUP_SEMANTICS a folder
    // could not be opened at all.
    h = CreateFileW(wide.c_str(), GENERIC_READ | DELETE | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastSystemError(path);
    return {};
  });
  if (e) {
    // A missing entry comes out of the retries as an error and is turned into the flag here.
    if (IsMissing(e.systemCode())) {
      missing = true;
      return {};
    }
    return e;
  }
  Handle entry(h);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return LastSystemError(path);
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) impl_->kind = EntryKind::ReparsePoint;
  else if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) impl_->kind = EntryKind::Directory;
  else impl_->kind = EntryKind::File;
  impl_->path = path;
  impl_->entry.h = entry.h;
  entry.h = INVALID_HANDLE_VALUE;
  return {};
}

// Meaningful only after an Open that returned no error and did not set missing; Close does not
// reset it.
EntryKind HeldEntry::Kind() const { return impl_->kind; }

// Reads through the held handle, so the content is that of the entry that was opened, even if its
// name now belongs to another file.
Error HeldEntry::Read(std::size_t maxBytes, std::string& content) {
  if (impl_->kind != EntryKind::File) return Error::make("not a regular file: " + impl_->path);
  content.clear();
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(impl_->entry.h, buffer, sizeof buffer, &got, nullptr)) return LastSystemError(impl_->path);
    if (got == 0) return {};
    if (content.size() + got > maxBytes) return Error::make("file too large: " + impl_->path);
    content.append(buffer, got);
  }
}

Error HeldEntry::MoveTo(const std::string& to) {
  // Renamed by its handle: the very entry that was opened, wherever it is now.
  const std::wstring target = SystemPath(to);
  const std::size_t bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + bytes + sizeof(wchar_t), 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // An existing target makes the move fail instead of being replaced.
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, target.data(), bytes);
  Error e = RetryTransient([&]() -> Error {
    if (!SetFileInformationByHandle(impl_->entry.h, FileRenameInfo, info, static_cast<DWORD>(buffer.size()))) {
      return LastSystemError(to);
    }
    return {};
  });
  // Follows the entry only after a successful move, so that later messages name the place where it
  // really is.
  if (!e) impl_->path = to;
  return e;
}

void HeldEntry::Close() {
  if (impl_) impl_->entry.Reset();
}

struct ExclusiveHandle::Impl {
  Handle file;
};
ExclusiveHandle::ExclusiveHandle() : impl_(std::make_unique<Impl>()) {}
ExclusiveHandle::~ExclusiveHandle() { Close(); }

// With a share mode of 0 the open fails while anybody else has the file open, and others cannot
// open it until Close. The file is created if absent and stays on disk afterwards. There is no
// retry, so a file in use is reported at once.
Error ExclusiveHandle::Open(const std::string& path) {
  Close();
  HANDLE h = CreateFileW(SystemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastSystemError(path);
  impl_->file.h = h;
  return {};
}

bool ExclusiveHandle::IsOpen() const { return impl_->file.Valid(); }

void ExclusiveHandle::Close() {
  if (impl_) impl_->file.Reset();
}

}  // namespace volmar::platform
