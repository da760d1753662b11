#include "internal/platform/dllsearch.h"
#include "native-launcher/launcher.h"

int main() {
  if (volmar::Error e = volmar::platform::RestrictDllSearch()) return volmar::launcher::RefuseUnrestrictedStart(e);
  return volmar::launcher::RunLauncher();
}
