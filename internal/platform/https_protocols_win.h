#pragma once
// The TLS versions that the WinHTTP client asks for: 1.2 and 1.3, or 1.2 alone
// where the system does not know 1.3 (it refuses the option's value then);
// never anything older than 1.2.
#include <windows.h>
#include <winhttp.h>

namespace volmar::platform {

using SetOptionFunction = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, DWORD);

// Sets WINHTTP_OPTION_SECURE_PROTOCOLS on the session through `set`, which is
// WinHttpSetOption but where a test stands in for an older system. Returns 0,
// or the error of the last value tried when the system took none
// (ERROR_NOT_SUPPORTED when it told none).
DWORD AskForTls12OrNewer(HINTERNET session, SetOptionFunction set = WinHttpSetOption);

}  // namespace volmar::platform
