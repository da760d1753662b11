#include <windows.h>

#include "internal/platform/mutex.h"
#include "internal/platform/syserror.h"
#include "internal/platform/wide_win.h"

namespace volmar::platform {

struct NamedMutex::Impl {
  HANDLE mutex = nullptr;
  bool owned = false;
};
NamedMutex::NamedMutex() : impl_(std::make_unique<Impl>()) {}
NamedMutex::~NamedMutex() { Release(); }

Error NamedMutex::TryAcquire(const std::string& name, bool& acquired) {
  acquired = false;
  HANDLE h = CreateMutexW(nullptr, FALSE, Wide(name).c_str());
  if (h == nullptr) {
    const DWORD code = GetLastError();
    // The mutex exists but its security does not let us have it: a launcher
    // started "as administrator" made it with a high integrity label. It is
    // another launcher's mutex all the same.
    if (code == ERROR_ACCESS_DENIED) return {};
    return SystemError(code, name);
  }
  const DWORD wait = WaitForSingleObject(h, 0);
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
    impl_->mutex = h;
    impl_->owned = true;
    acquired = true;
    return {};
  }
  const DWORD code = GetLastError();
  CloseHandle(h);
  if (wait == WAIT_TIMEOUT) return {};
  return SystemError(code, name);
}

void NamedMutex::Release() {
  if (!impl_ || impl_->mutex == nullptr) return;
  if (impl_->owned) ReleaseMutex(impl_->mutex);
  CloseHandle(impl_->mutex);
  impl_->mutex = nullptr;
  impl_->owned = false;
}

}  // namespace volmar::platform
