#include "cmd/setup/run.h"
#include "internal/platform/args.h"
#include "internal/platform/dllsearch.h"

int main(int argc, char** argv) {
  volmar::platform::RestrictDllSearch();
  return volmar::setup::programMain(volmar::platform::CommandLineArguments(argc, argv));
}
