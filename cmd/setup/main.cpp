#include "cmd/setup/run.h"
#include "internal/platform/args.h"

int main(int argc, char** argv) {
  return volmar::setup::programMain(volmar::platform::CommandLineArguments(argc, argv));
}
