#pragma once
// Node as a reference for the unit tests: a script that reads a JSON file and writes JSON.
#include "tests/unit/test_support.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace kavlo::testing {

// Runs `node -e SCRIPT FILE` with `input` written to FILE and reads the script's standard output as
// JSON; nothing when node is missing or fails.
inline std::optional<nlohmann::json> node_json(const char* script, const nlohmann::json& input)
{
    TempDir dir;
    std::string file = (dir.path() / "input.json").string();
    write_file(file, input.dump());
    const char* argv[] = { "node", "-e", script, file.c_str(), nullptr };
    char* out = nullptr;
    gint status = 0;
    gboolean spawned = g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out,
        nullptr, &status, nullptr);
    std::unique_ptr<char, decltype(&g_free)> owned(out, g_free);
    if (!spawned || !g_spawn_check_wait_status(status, nullptr) || !out)
        return std::nullopt;
    auto json = nlohmann::json::parse(out, nullptr, false);
    if (json.is_discarded())
        return std::nullopt;
    return json;
}

}
