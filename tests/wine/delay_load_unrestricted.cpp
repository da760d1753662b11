// Calls a delay-loaded bcrypt function without restricting the DLL search
// first, as a program would whose restriction failed: the delay-load itself
// must still take bcrypt from System32 and never from the program's folder.
// Prints "bcrypt ok" when the call succeeded.
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>

int main() {
  unsigned char bytes[4];
  const NTSTATUS status = BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  std::printf("bcrypt %s\n", status == 0 ? "ok" : "failed");
  return status == 0 ? 0 : 1;
}
