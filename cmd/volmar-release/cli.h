#pragma once
// The command line of volmar-release: keygen, sign, publish, status and delta.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace volmar::release {

// Runs one command (`args` without the program name) at Unix time `now`:
// 0 on success, 1 with one line on standard error on a refusal, 2 with the
// usage on a wrong command line.
int RunCommand(const std::vector<std::string>& args, std::int64_t now, std::ostream& out, std::ostream& err);

// A number on a release tool's command line: decimal digits only, at most
// `maxDigits` of them.
bool ParseDecimal(const std::string& s, std::size_t maxDigits, std::uint64_t& out);

}  // namespace volmar::release
