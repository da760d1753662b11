#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "internal/platform/files.h"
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

// A protected access list (nothing inherited from the parent) that grants full
// control to the current user and to SYSTEM, and to no one else; files and
// folders created inside inherit it.
class OwnerOnlyAccess {
 public:
  OwnerOnlyAccess() = default;
  ~OwnerOnlyAccess() {
    if (sa_.lpSecurityDescriptor != nullptr) LocalFree(sa_.lpSecurityDescriptor);
  }
  OwnerOnlyAccess(const OwnerOnlyAccess&) = delete;
  OwnerOnlyAccess& operator=(const OwnerOnlyAccess&) = delete;

  Error Prepare() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return SystemError(GetLastError(), "OpenProcessToken");
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size == 0 ? 1 : size);
    const BOOL got = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    const DWORD tokenError = GetLastError();
    CloseHandle(token);
    if (!got) return SystemError(tokenError, "GetTokenInformation");
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      return SystemError(GetLastError(), "ConvertSidToStringSid");
    }
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")(A;OICI;FA;;;SY)";
    LocalFree(sid);
    sa_.nLength = sizeof sa_;
    sa_.bInheritHandle = FALSE;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &sa_.lpSecurityDescriptor, nullptr)) {
      sa_.lpSecurityDescriptor = nullptr;
      return SystemError(GetLastError(), "ConvertStringSecurityDescriptorToSecurityDescriptor");
    }
    return {};
  }
  SECURITY_ATTRIBUTES* attributes() { return &sa_; }

 private:
  SECURITY_ATTRIBUTES sa_{};
};

}  // namespace

Error CreateDirExclusive(const std::string& path) {
  // The folder gets its own access list, not the temporary folder's: a TEMP
  // such as C:\Temp lets every user of the machine change what is in it.
  OwnerOnlyAccess access;
  if (Error e = access.Prepare()) return e;
  if (!CreateDirectoryW(ExtendedPath(Wide(path)).c_str(), access.attributes())) return Fail("mkdir", path);
  return {};
}

Error RemoveAllOnce(const std::string& path) {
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

// A scanner that holds a file of the tree for a moment makes a pass fail with a
// transient error; the next pass removes what is left.
Error RemoveAll(const std::string& path) {
  return RetryTransient([&path] { return RemoveAllOnce(path); });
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
