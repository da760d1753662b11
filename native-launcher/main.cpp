/*
 * Restricts the DLL search before the launcher's run begins, and turns a failed restriction or an
 * escaped exception into the process's exit code.
 */
#include <exception>

#include "internal/platform/dllsearch.h"
#include "native-launcher/launcher.h"

int main() {
  try {
    if (volmar::Error e = volmar::platform::RestrictDllSearch()) return volmar::launcher::RefuseUnrestrictedStart(e);
    return volmar::launcher::RunLauncher();
  } catch (const std::exception& e) {
    return volmar::launcher::EndAfterUnexpectedFailure(e.what());
  } catch (...) {
    return volmar::launcher::EndAfterUnexpectedFailure("unknown exception");
  }
}
