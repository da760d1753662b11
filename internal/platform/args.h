#pragma once
// The program's own command line.

#include <string>
#include <vector>

namespace volmar::platform {

// The program path as invoked followed by the arguments, in UTF-8. Windows: the
// UTF-16 command line split by CommandLineToArgvW (argc/argv are ignored there,
// since the C runtime's argv is in the ANSI code page). Elsewhere: argv.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

}  // namespace volmar::platform
