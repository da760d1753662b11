#include "internal/platform/dllsearch.h"
#include "native-launcher/launcher.h"

int main() {
  volmar::platform::RestrictDllSearch();
  return volmar::launcher::RunLauncher();
}
