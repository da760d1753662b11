// Linux stand-in of the launcher window: no display, the same duties. It
// "renders" at once, ticks every two seconds like the window's timer, and ends
// when it has let an update in or when it is asked to stop (SIGINT, SIGTERM).
#include <csignal>
#include <cstdio>
#include <thread>

#include "native-launcher/messages.h"
#include "internal/platform/mutex.h"
#include "native-launcher/ui.h"

namespace volmar::launcher {

namespace {
volatile std::sig_atomic_t gStop = 0;
void OnStopSignal(int) { gStop = 1; }
}  // namespace

Error RunUserInterface(const UiContext& context, UiEnd& end) {
  platform::NamedMutex mutex;
  bool acquired = false;
  if (Error e = TakeLauncherMutex(mutex, acquired, end)) return e;
  if (!acquired) return {};
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  std::printf("%s\n%s%s\n", text::kWindowTitle, text::kUiVersion, context.installedVersion.c_str());
  std::fflush(stdout);
  if (context.onFirstRender) context.onFirstRender();

  platform::ExclusiveHandle app, game;
  std::string shown;
  while (!gStop) {
    std::string state;
    if (UiTick(context, app, game, state)) break;  // window closes
    if (state != shown) {
      std::printf("%s\n", state.c_str());
      std::fflush(stdout);
      shown = state;
    }
    for (int i = 0; i < 20 && !gStop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  game.Close();
  app.Close();
  end = UiEnd::Closed;
  return {};  // the mutex goes with `mutex`
}

}  // namespace volmar::launcher
