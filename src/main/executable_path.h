#pragma once
#include <expected>
#include <string>

namespace kavlo {

// The path of the running program as the system reports it (the target of /proc/self/exe).
[[nodiscard]] std::expected<std::string, std::string> executable_path();

// Starts the running program itself, also once its file has been replaced or removed (an update),
// when the path above names another file or none ("... (deleted)"). Started from a child of this
// process, the link still leads to the image both share.
inline constexpr const char* kRunningProgram = "/proc/self/exe";

// The name a further instance is given as its argv[0]: the program's path without the " (deleted)"
// that the system adds once its file is gone.
[[nodiscard]] std::expected<std::string, std::string> program_name();

}
