/*
 * Copies the argc entries of argv, program path first, into owned strings.
 */
#include "internal/platform/args.h"

namespace volmar::platform {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace volmar::platform
