#include "cmd/setup/run.h"
#include "internal/platform/args.h"
#include "internal/platform/dllsearch.h"

int main(int argc, char** argv) {
  // Nothing else may run while a DLL could still come from the program's
  // folder; a failure here is told on standard error alone, since a dialog
  // would load further DLLs through that very search.
  if (volmar::Error e = volmar::platform::RestrictDllSearch()) return volmar::setup::reportFailure(e.text());
  return volmar::setup::programMain(volmar::platform::CommandLineArguments(argc, argv));
}
