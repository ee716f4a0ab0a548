#pragma once
// What the remote-desktop commands do, apart from reading their arguments. The gate and the engine's
// candidate paths are passed in, so that a build for another panel (or a test) can open the gate.
#include "framework/invoke.h"
#include "src/remote/engine.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace kavlo::remote {

// Only a build whose panel page is the remote-desktop app may drive the engine.
[[nodiscard]] bool remote_desktop_gate(std::string_view default_panel_url);

// 8 code points at least, 128 bytes at most, and no quote of either kind.
[[nodiscard]] bool password_acceptable(std::string_view password);

struct RdSetting {
    bool gate_open = false;
    std::vector<std::filesystem::path> engine_candidates;
    EngineLimits engine_limits {};
};

// This build's setting: the gate of its panel address, the engine's usual places.
[[nodiscard]] RdSetting build_rd_setting();

[[nodiscard]] fw::Answer rd_info(const RdSetting& setting);
[[nodiscard]] fw::Answer rd_new_password(const RdSetting& setting);
[[nodiscard]] fw::Answer rd_set_password(const RdSetting& setting, std::string_view password);
[[nodiscard]] fw::Answer rd_start(const RdSetting& setting);

}
