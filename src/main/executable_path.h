#pragma once
#include <expected>
#include <string>

namespace kavlo {

// The path of the running program as the system reports it (the target of /proc/self/exe).
[[nodiscard]] std::expected<std::string, std::string> executable_path();

}
