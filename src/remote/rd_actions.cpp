#include "src/remote/rd_actions.h"

#include "src/main/panel.h"
#include "src/main/process.h"
#include "src/remote/engine.h"

#include <algorithm>

namespace kavlo::remote {
namespace {

std::unexpected<std::string> gate_closed() { return std::unexpected(std::string("not the remote-desktop app")); }
std::unexpected<std::string> no_engine() { return std::unexpected(std::string("engine not installed")); }

std::size_t code_points(std::string_view text)
{
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Runs a program with our own standard streams and waits; only a failure to start or wait counts.
fw::Answer run_and_wait(const std::vector<std::string>& argv)
{
    auto finished = process::run(argv);
    if (!finished)
        return std::unexpected(finished.error());
    return nullptr;
}

}

bool remote_desktop_gate(std::string_view default_panel_url)
{
    return default_panel_url.find("/app/remote-desktop") != std::string_view::npos;
}

bool password_acceptable(std::string_view password)
{
    return code_points(password) >= 8 && password.size() <= 128 && password.find_first_of("\"'") == std::string_view::npos;
}

RdSetting build_rd_setting() { return { remote_desktop_gate(kDefaultPanelUrl), engine_candidates() }; }

fw::Answer rd_info(const RdSetting& setting)
{
    if (!setting.gate_open)
        return gate_closed();
    auto engine = find_engine_binary(setting.engine_candidates);
    if (!engine)
        return fw::Json { { "installed", false } };
    auto output = run_engine(*engine, "--kavlo-info", setting.engine_limits);
    if (!output)
        return std::unexpected(output.error());
    return engine_report(*output);
}

fw::Answer rd_new_password(const RdSetting& setting)
{
    if (!setting.gate_open)
        return gate_closed();
    auto engine = find_engine_binary(setting.engine_candidates);
    if (!engine)
        return no_engine();
    // The new password stays with the engine; the page reads the engine's state through rd_info.
    if (auto output = run_engine(*engine, "--kavlo-new-password", setting.engine_limits); !output)
        return std::unexpected(output.error());
    return nullptr;
}

fw::Answer rd_set_password(const RdSetting& setting, std::string_view password)
{
    if (!setting.gate_open)
        return gate_closed();
    if (!password_acceptable(password))
        return std::unexpected(std::string("bad password"));
    auto engine = find_engine_binary(setting.engine_candidates);
    if (!engine)
        return no_engine();
    // A refused authentication is no error of ours: pkexec's status is not looked at.
    return run_and_wait({ "pkexec", engine->string(), "--password", std::string(password) });
}

fw::Answer rd_start(const RdSetting& setting)
{
    if (!setting.gate_open)
        return gate_closed();
    return run_and_wait({ "systemctl", "--user", "start", "kavlo-remote-desktop.service" });
}

}
