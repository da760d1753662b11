// The launcher's window on Win32: the installed version, the update state, and
// the interface's side of the hand-over on a two-second timer.
#include <windows.h>

#include "native-launcher/messages.h"
#include "internal/platform/syserror.h"
#include "internal/platform/mutex.h"
#include "internal/platform/wide_win.h"
#include "native-launcher/ui.h"

namespace volmar::launcher {

namespace {

using platform::Wide;

constexpr UINT_PTR kTimerId = 1;
constexpr UINT kTickMs = 2000;
constexpr wchar_t kClassName[] = L"VOLMAR.LauncherWindow";

struct WindowState {
  const UiContext* context = nullptr;
  bool rendered = false;
  std::wstring stateText;
  platform::ExclusiveHandle app, game;
};

void Tick(HWND hwnd, WindowState& s) {
  std::string state;
  if (UiTick(*s.context, s.app, s.game, state)) {
    // Both lock files stay open until the window is gone; closing the
    // window ends the message loop and frees the launcher mutex.
    KillTimer(hwnd, kTimerId);
    DestroyWindow(hwnd);
    return;
  }
  const std::wstring text = Wide(state);
  if (text != s.stateText) {
    s.stateText = text;
    InvalidateRect(hwnd, nullptr, TRUE);
  }
}

void Paint(HWND hwnd, WindowState& s) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT area;
  GetClientRect(hwnd, &area);
  InflateRect(&area, -16, -16);
  SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  const std::wstring text = Wide(std::string(text::kWindowTitle) + "\n\n" + text::kUiVersion +
                                 s.context->installedVersion + "\n") +
                            s.stateText;
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &area, DT_LEFT | DT_TOP | DT_WORDBREAK);
  EndPaint(hwnd, &ps);
  if (!s.rendered) {
    s.rendered = true;
    if (s.context->onFirstRender) s.context->onFirstRender();
  }
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* s = reinterpret_cast<WindowState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_TIMER:
      if (s != nullptr && wParam == kTimerId) Tick(hwnd, *s);
      return 0;
    case WM_PAINT:
      if (s != nullptr) {
        Paint(hwnd, *s);
        return 0;
      }
      break;
    case WM_DESTROY:
      KillTimer(hwnd, kTimerId);
      if (s != nullptr) {
        s->game.Close();
        s->app.Close();
      }
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

Error RunUserInterface(const UiContext& context, UiEnd& end) {
  // Taken before the window exists, held until its message loop has ended.
  platform::NamedMutex mutex;
  bool acquired = false;
  if (Error e = TakeLauncherMutex(mutex, acquired, end)) return e;
  if (!acquired) return {};

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = kClassName;
  if (!RegisterClassExW(&windowClass)) return platform::SystemError(GetLastError(), "RegisterClassEx");

  WindowState state;
  state.context = &context;
  state.stateText = Wide(StateText(ReadSignals(context.signalFolder), false));
  HWND hwnd = CreateWindowExW(0, kClassName, Wide(text::kWindowTitle).c_str(),
                              WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT, CW_USEDEFAULT,
                              560, 220, nullptr, nullptr, instance, &state);
  if (hwnd == nullptr) return platform::SystemError(GetLastError(), "CreateWindowEx");
  // The installation procedure and the launch helper start us with a hidden
  // initial window (meant for a console); the first ShowWindow takes that
  // state from the start-up information, so a second call shows the window.
  ShowWindow(hwnd, SW_SHOWNORMAL);
  if (!IsWindowVisible(hwnd)) ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);
  SetTimer(hwnd, kTimerId, kTickMs, nullptr);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  mutex.Release();
  end = UiEnd::Closed;
  return {};
}

}  // namespace volmar::launcher
