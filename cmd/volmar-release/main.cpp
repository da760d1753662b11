// volmar-release: makes the release signing key, signs the release document for
// a setup program and lays out the static release service. See `-h`.
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/volmar-release/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return volmar::release::RunCommand(args, static_cast<std::int64_t>(std::time(nullptr)), std::cout, std::cerr);
}
