#pragma once
// The process environment.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace volmar::platform {

// Every entry of the process's environment block, "NAME=value", in block order.
std::vector<std::string> EnvironmentBlock();

// The value of a variable, its name matched without regard to letter case as
// Windows does; nullopt when it is not set.
std::optional<std::string> LookupEnv(std::string_view name);

// Sets or removes a variable of this process (and so of the children it starts).
Error SetEnv(std::string_view name, std::string_view value);
Error UnsetEnv(std::string_view name);

}  // namespace volmar::platform
