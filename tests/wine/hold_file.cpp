// Plays a real-time scanner in the Wine tests: opens a file for reading, sharing
// it for reading and writing but not for deletion, signals the named event it
// was given, keeps the file open for a while, then closes it.
//
//   volmar-hold-file.exe FILE MILLISECONDS EVENT_NAME LOG
//
// LOG receives "held" once the file was open, then "released" (UTF-8 lines),
// so that a test can tell that the hold happened. Exit status 0, or 1 when the
// file could not be opened.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

void Log(const wchar_t* path, const char* line) {
  HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(f, line, static_cast<DWORD>(std::char_traits<char>::length(line)), &written, nullptr);
  CloseHandle(f);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
  if (file == INVALID_HANDLE_VALUE) {
    if (ready != nullptr) SetEvent(ready);
    return 1;
  }
  Log(argv[4], "held\n");
  if (ready != nullptr) SetEvent(ready);
  Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  CloseHandle(file);
  Log(argv[4], "released\n");
  return 0;
}
