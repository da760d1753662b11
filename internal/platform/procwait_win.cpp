/*
 * Watches a process through a handle opened with just the rights to wait and to query its image
 * name. Open stores the handle as an integer, Wait and ImageName turn it back, and Close gives it
 * up.
 */
#include <windows.h>

#include <vector>

#include "internal/platform/procwait.h"
#include "internal/platform/syserror.h"
#include "internal/platform/utf16.h"

namespace volmar::platform {

namespace {

constexpr DWORD kImageNameUnits = 32768;

HANDLE AsHandle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

}  // namespace

Error WatchedProcess::Open(std::uint32_t pid) {
  Close();
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return SystemError(GetLastError(), "OpenProcess");
  native_ = reinterpret_cast<std::intptr_t>(h);
  pid_ = pid;
  return {};
}

Error WatchedProcess::Wait(std::uint32_t milliseconds, WaitOutcome& outcome) const {
  DWORD r = WaitForSingleObject(AsHandle(native_), milliseconds);
  if (r == WAIT_OBJECT_0) {
    outcome = WaitOutcome::Ended;
    return {};
  }
  if (r == WAIT_TIMEOUT) {
    outcome = WaitOutcome::TimedOut;
    return {};
  }
  // Only WAIT_FAILED sets the last error; for another unexpected result GetLastError could be
  // stale, so a fixed code is used.
  DWORD code = r == WAIT_FAILED ? GetLastError() : ERROR_INVALID_HANDLE;
  return SystemError(code, "WaitForSingleObject");
}

Error WatchedProcess::ImageName(std::string& out) const {
  std::vector<wchar_t> buffer(kImageNameUnits);
  // Goes in as the buffer's capacity and comes back as the number of characters written, without
  // the terminator.
  DWORD size = kImageNameUnits;
  if (!QueryFullProcessImageNameW(AsHandle(native_), 0, buffer.data(), &size)) {
    return SystemError(GetLastError(), "QueryFullProcessImageName");
  }
  if (size > kImageNameUnits) size = kImageNameUnits;
  std::size_t n = 0;
  while (n < size && buffer[n] != L'\0') ++n;
  out = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer.data()), n));
  return {};
}

void WatchedProcess::Close() {
  // The value -1 marks a closed object, so a repeated Close, such as the destructor's, does
  // nothing.
  if (native_ != -1) {
    CloseHandle(AsHandle(native_));
    native_ = -1;
  }
}

}  // namespace volmar::platform
