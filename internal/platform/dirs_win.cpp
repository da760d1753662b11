#include <windows.h>

#include "internal/platform/dirs.h"
#include "internal/platform/syserror.h"
#include "internal/platform/wide_win.h"

namespace volmar::platform {

// Payload entry names may be long enough to take a staged file past MAX_PATH,
// so absolute paths reach the file functions in their "\\?\" form.

namespace {

Error Fail(const std::string& op, const std::string& path) {
  return SystemError(GetLastError(), op + " " + path);
}

DWORD RemoveTree(const std::wstring& dir) {
  DWORD first = ERROR_SUCCESS;
  auto note = [&](DWORD code) {
    if (first == ERROR_SUCCESS) first = code;
  };
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = dir + L"\\" + name;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        SetFileAttributesW(child.c_str(), data.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
      }
      bool isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      bool isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if (isDir && !isLink) {
        DWORD code = RemoveTree(child);
        if (code != ERROR_SUCCESS) note(code);
      } else if (isDir) {
        // A junction or directory link: remove the link, not what it points to.
        if (!RemoveDirectoryW(child.c_str())) note(GetLastError());
      } else if (!DeleteFileW(child.c_str())) {
        note(GetLastError());
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  if (!RemoveDirectoryW(dir.c_str())) note(GetLastError());
  return first;
}

}  // namespace

Error CreateDirExclusive(const std::string& path) {
  // The user's temporary folder is private to the user, and a new directory
  // inherits that folder's access list.
  if (!CreateDirectoryW(ExtendedPath(Wide(path)).c_str(), nullptr)) return Fail("mkdir", path);
  return {};
}

Error RemoveAll(const std::string& path) {
  std::wstring root = ExtendedPath(Wide(path));
  DWORD attributes = GetFileAttributesW(root.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return SystemError(code, "remove " + path);
  }
  DWORD code = ERROR_SUCCESS;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    code = RemoveTree(root);
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (!RemoveDirectoryW(root.c_str())) code = GetLastError();
  } else if (!DeleteFileW(root.c_str())) {
    code = GetLastError();
  }
  if (code != ERROR_SUCCESS) return SystemError(code, "remove " + path);
  return {};
}

Error ChangeDir(const std::string& path) {
  if (!SetCurrentDirectoryW(Wide(path).c_str())) return Fail("chdir", path);
  return {};
}

Error StatPath(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(ExtendedPath(Wide(path)).c_str(), GetFileExInfoStandard, &data)) {
    return Fail("stat", path);
  }
  return {};
}

}  // namespace volmar::platform
