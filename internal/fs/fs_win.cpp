#include <windows.h>

#include <utility>

#include "internal/fs/fs.h"
#include "internal/platform/files.h"
#include "internal/platform/syserror.h"
#include "internal/platform/wide_win.h"

namespace volmar::fs {
namespace {

using platform::Wide;

Error SystemError(const char* op, const std::string& path, DWORD code) {
  return platform::SystemError(code, std::string(op) + " " + path);
}

// Absolute paths at or beyond the classic length limit get the \\?\ form, so
// that deep payload paths under a long temporary folder still work. Callers
// only pass paths built from checked names (no "." or ".." components).
std::wstring SystemPath(const std::string& path) {
  std::wstring w = Wide(path);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  if (w.size() < 248) return w;
  return platform::ExtendedPath(std::move(w));
}

bool IsDir(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

}  // namespace

char Separator() { return '\\'; }

Error MakeDir(const std::string& path) {
  // The directory inherits the permissions of the user's own temporary folder.
  if (!CreateDirectoryW(SystemPath(path).c_str(), nullptr)) return SystemError("mkdir", path, GetLastError());
  return {};
}

Error MakeDirAll(const std::string& path) {
  const std::wstring w = SystemPath(path);
  DWORD a = GetFileAttributesW(w.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return SystemError("mkdir", path, ERROR_DIRECTORY);
  }
  std::size_t end = path.size();
  while (end > 0 && IsSep(path[end - 1])) --end;
  std::size_t sep = end;
  while (sep > 0 && !IsSep(path[sep - 1])) --sep;
  // Stop at a drive root ("C:\") or the start of a UNC share.
  if (sep > 1 && !(sep == 3 && path[1] == ':')) {
    std::string parent = path.substr(0, sep - 1);
    if (!(parent.size() == 2 && parent[1] == ':')) {
      if (Error err = MakeDirAll(parent)) return err;
    }
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    if (IsDir(w)) return {};
    return SystemError("mkdir", path, code);
  }
  return {};
}

namespace {
HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

Error File::Create(const std::string& path, File& out) {
  out = File{};
  // Copied before the file exists: running out of memory here leaves no
  // file behind, and no handle open.
  out.path_ = path;
  // A scanner may still hold a file of that name that was written a moment ago.
  HANDLE h = INVALID_HANDLE_VALUE;
  const std::wstring systemPath = SystemPath(path);
  if (Error e = platform::RetryTransient([&] {
        h = CreateFileW(systemPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        return h == INVALID_HANDLE_VALUE ? SystemError("open", path, GetLastError()) : Error{};
      })) {
    return e;
  }
  out.handle_ = reinterpret_cast<std::intptr_t>(h);
  return {};
}

Error File::Write(std::span<const std::uint8_t> data) {
  if (handle_ == kClosed) return SystemError("write", path_, ERROR_INVALID_HANDLE);
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(AsHandle(handle_), p, chunk, &written, nullptr)) return SystemError("write", path_, GetLastError());
    p += written;
    left -= written;
  }
  return {};
}

Error File::Close() {
  if (handle_ == kClosed) return {};
  if (!CloseHandle(AsHandle(std::exchange(handle_, kClosed)))) return SystemError("close", path_, GetLastError());
  return {};
}

void File::CloseQuietly() noexcept {
  if (handle_ != kClosed) CloseHandle(AsHandle(std::exchange(handle_, kClosed)));
}

}  // namespace volmar::fs
