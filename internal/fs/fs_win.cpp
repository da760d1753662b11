#include <windows.h>

#include "internal/fs/fs.h"

namespace volmar::fs {
namespace {

std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(const wchar_t* s, int len) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
  return out;
}

// The system's own text for an error code (English where installed), without
// the trailing line break.
std::string SystemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n')) --n;
    text = Narrow(buf, static_cast<int>(n));
  }
  if (buf) LocalFree(buf);
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

Error SystemError(const char* op, const std::string& path, DWORD code) {
  return Error::make(std::string(op) + " " + path + ": " + SystemMessage(code), code);
}

// Absolute paths at or beyond the classic length limit get the \\?\ form, so
// that deep payload paths under a long temporary folder still work. Callers
// only pass paths built from checked names (no "." or ".." components).
std::wstring SystemPath(const std::string& path) {
  std::wstring w = Widen(path);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  if (w.size() < 248 || w.rfind(L"\\\\?\\", 0) == 0) return w;
  if (w.size() >= 3 && w[1] == L':' && w[2] == L'\\') return L"\\\\?\\" + w;
  if (w.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + w.substr(2);
  return w;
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

Error WriteFile(const std::string& path, std::span<const std::uint8_t> data) {
  HANDLE h = CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SystemError("open", path, GetLastError());
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(h, p, chunk, &written, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(h);
      return SystemError("write", path, code);
    }
    p += written;
    left -= written;
  }
  if (!CloseHandle(h)) return SystemError("close", path, GetLastError());
  return {};
}

}  // namespace volmar::fs
