#pragma once
// A named mutex of the user's session.

#include <memory>
#include <string>

#include "internal/errors/error.h"

namespace volmar::platform {

// Taken with a zero timeout; an abandoned mutex counts as taken. Released and
// closed when the object goes.
class NamedMutex {
 public:
  NamedMutex();
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  Error TryAcquire(const std::string& name, bool& acquired);
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace volmar::platform
