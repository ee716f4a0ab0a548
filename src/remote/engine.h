#pragma once
// The platform's remote-desktop engine: where it is installed, running it, and reading its report.
// Nothing here keeps state; every call looks and runs afresh, on the calling (worker) thread.
#include "framework/json.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo::remote {

inline constexpr std::string_view kEngineFileName = "kavloremotedesktop";

// In the order tried: "engine/" beside the running executable (left out when its path is unknown),
// then the system-wide installs.
[[nodiscard]] std::vector<std::filesystem::path> engine_candidates();

// The first candidate that is a regular file once symbolic links are followed.
[[nodiscard]] std::optional<std::filesystem::path> find_engine_binary(std::span<const std::filesystem::path> candidates);

// What one engine run may take. Its report is one short line, so more output than this is read and
// dropped, not kept; an engine that has not exited in time is killed, freeing the calling thread.
struct EngineLimits {
    std::chrono::milliseconds time { 30'000 };
    std::size_t kept_per_stream = std::size_t { 1 } << 20;
};

// Runs the engine with one argument (standard input empty, APPDIR its own directory) and returns its
// standard output as trimmed UTF-8 text; the exit status does not matter.
[[nodiscard]] std::expected<std::string, std::string> run_engine(const std::filesystem::path& engine,
    std::string_view argument, const EngineLimits& limits = {});

// The page's view of the engine's output: the first line that opens an object, with `installed` set
// and `id` withheld unless the service runs. Output that holds no such object gives just those two.
[[nodiscard]] fw::Json engine_report(std::string_view output);

}
