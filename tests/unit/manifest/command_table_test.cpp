#include "manifest/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// Written out by hand, not derived from the generator's input, so that the two can disagree.
const std::vector<std::string> kShellCommands = {
    "kavlo_app_ready", "kavlo_gate_open", "kavlo_gate_show", "kavlo_open_app_window", "kavlo_open_window",
    "kavlo_rd_info", "kavlo_rd_new_password", "kavlo_rd_set_password", "kavlo_rd_start", "kavlo_signin_forget",
    "kavlo_signin_forget_here", "kavlo_signin_mint", "kavlo_signin_share", "kavlo_signin_state",
    "kavlo_tolvex_begin", "kavlo_tolvex_cancel", "kavlo_tolvex_chunk", "kavlo_tolvex_install",
    "kavlo_tolvex_installed", "kavlo_tolvex_launch", "kavlo_update_begin", "kavlo_update_chunk",
    "kavlo_update_install", "kavlo_window_ctl", "qimo_devtools", "qimo_private_window", "qimo_set_options",
    "tts_available", "tts_speak", "tts_stop",
};

struct Group {
    std::string name;
    std::vector<std::string> commands;
};

const std::vector<Group> kFrameworkGroups = {
    { "app", { "app_name", "app_version", "app_identifier", "bundle_type", "framework_version",
                 "multiple_windows_supported", "add_listener", "remove_listener" } },
    { "event", { "listen", "unlisten", "emit", "emit_to" } },
    { "image", { "new", "from_bytes", "from_path", "rgba", "size" } },
    { "menu", { "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                  "create_default", "set_as_app_menu", "set_as_window_menu", "set_as_help_menu",
                  "set_as_windows_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
                  "is_checked", "set_checked", "set_icon" } },
    { "path", { "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                  "is_absolute" } },
    { "resources", { "close" } },
    { "tray", { "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                  "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click",
                  "rect" } },
    { "webview", { "all_webviews", "webview_position", "webview_size", "toggle_devtools_internal" } },
    { "window", { "all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
                    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                    "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible",
                    "is_enabled", "is_always_on_top", "title", "current_monitor", "primary_monitor",
                    "monitor_from_point", "available_monitors", "cursor_position", "theme", "activity_name",
                    "scene_identifier", "toggle_maximize_internal" } },
};

std::set<std::string> framework_keys()
{
    std::set<std::string> keys;
    for (const auto& group : kFrameworkGroups)
        for (const auto& command : group.commands)
            keys.insert("plugin:" + group.name + "|" + command);
    return keys;
}

std::set<std::string> expected_keys()
{
    auto keys = framework_keys();
    keys.insert(kShellCommands.begin(), kShellCommands.end());
    return keys;
}

std::string dashed(std::string name)
{
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

class CommandTable : public testing::Test {
protected:
    fw::Context context = kavlo::build_context(kavlo::make_embedded_assets());
    const fw::Authority& authority = context.authority;
};

TEST_F(CommandTable, HoldsExactlyTheGrantedKeys)
{
    std::set<std::string> actual;
    for (const auto& [key, entries] : authority.allowed)
        actual.insert(key);
    EXPECT_EQ(actual.size(), 122u);
    EXPECT_EQ(actual, expected_keys());
    EXPECT_TRUE(authority.denied.empty());
    EXPECT_TRUE(authority.has_app_manifest);
}

TEST_F(CommandTable, EveryKeyHasLocalThenTheThreeRemotePatterns)
{
    struct Origin {
        fw::ExecutionContext::Kind kind;
        std::string scheme, hostname;
    };
    const Origin expected[] = {
        { fw::ExecutionContext::Kind::Local, "", "" },
        { fw::ExecutionContext::Kind::Remote, "https", KAVLO_PANEL_HOST },
        { fw::ExecutionContext::Kind::Remote, "https", KAVLO_SECOND_HOST },
        { fw::ExecutionContext::Kind::Remote, "https", std::string("*.") + KAVLO_MAKER_DOMAIN },
    };
    const std::vector<std::string> windows = { "main", "kavlo-battle-*", "private-*" };
    for (const auto& [key, entries] : authority.allowed) {
        SCOPED_TRACE(key);
        ASSERT_EQ(entries.size(), 4u);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& entry = entries[i];
            EXPECT_EQ(entry.context.kind, expected[i].kind);
            if (expected[i].kind == fw::ExecutionContext::Kind::Remote) {
                EXPECT_EQ(entry.context.remote.scheme, expected[i].scheme);
                EXPECT_EQ(entry.context.remote.hostname, expected[i].hostname);
                EXPECT_EQ(entry.context.remote.port, "");
            }
            EXPECT_EQ(entry.window_globs, windows);
            EXPECT_TRUE(entry.webview_globs.empty());
            EXPECT_FALSE(entry.scope_id.has_value());
        }
    }
}

TEST_F(CommandTable, ShellManifestHasAnAllowAndADenyPerCommand)
{
    auto it = authority.manifests.find("__app-acl__");
    ASSERT_NE(it, authority.manifests.end());
    const auto& manifest = it->second;
    EXPECT_FALSE(manifest.default_set.has_value());
    EXPECT_EQ(manifest.permissions.size(), 60u);
    for (const auto& command : kShellCommands) {
        SCOPED_TRACE(command);
        auto allow = manifest.permissions.find("allow-" + dashed(command));
        auto deny = manifest.permissions.find("deny-" + dashed(command));
        ASSERT_NE(allow, manifest.permissions.end());
        ASSERT_NE(deny, manifest.permissions.end());
        EXPECT_EQ(allow->second.identifier, allow->first);
        EXPECT_EQ(allow->second.allow, std::vector<std::string> { command });
        EXPECT_TRUE(allow->second.deny.empty());
        EXPECT_TRUE(deny->second.allow.empty());
        EXPECT_EQ(deny->second.deny, std::vector<std::string> { command });
    }
}

TEST_F(CommandTable, CoreDefaultSetNamesTheNineGroupsInOrder)
{
    std::vector<std::string> names;
    for (const auto& [name, manifest] : authority.manifests)
        names.push_back(name);
    const std::vector<std::string> expected_names = { "__app-acl__", "core", "core:app", "core:event",
        "core:image", "core:menu", "core:path", "core:resources", "core:tray", "core:webview", "core:window" };
    EXPECT_EQ(names, expected_names);

    const auto& core = authority.manifests.at("core");
    ASSERT_TRUE(core.default_set.has_value());
    EXPECT_EQ(core.default_set->identifier, "default");
    EXPECT_EQ(core.default_set->description, "");
    const std::vector<std::string> order = { "core:path:default", "core:event:default", "core:window:default",
        "core:webview:default", "core:app:default", "core:image:default", "core:resources:default",
        "core:menu:default", "core:tray:default" };
    EXPECT_EQ(core.default_set->permissions, order);
    EXPECT_TRUE(core.permissions.empty());
}

TEST_F(CommandTable, EachGroupDefaultSetAllowsItsGrantedCommands)
{
    for (const auto& group : kFrameworkGroups) {
        SCOPED_TRACE(group.name);
        const auto& manifest = authority.manifests.at("core:" + group.name);
        ASSERT_TRUE(manifest.default_set.has_value());
        std::set<std::string> granted(manifest.default_set->permissions.begin(),
            manifest.default_set->permissions.end());
        std::set<std::string> expected;
        for (const auto& command : group.commands)
            expected.insert("allow-" + dashed(command));
        EXPECT_EQ(granted, expected);
        for (const auto& identifier : granted) {
            SCOPED_TRACE(identifier);
            auto permission = manifest.permissions.find(identifier);
            ASSERT_NE(permission, manifest.permissions.end());
            EXPECT_EQ(permission->second.allow.size(), 1u);
            EXPECT_TRUE(permission->second.deny.empty());
        }
    }
}

TEST_F(CommandTable, FrameworkKeysListTheGrantedFrameworkCommandsSorted)
{
    auto keys = kavlo::framework_command_keys();
    std::vector<std::string> listed(keys.begin(), keys.end());
    auto expected = framework_keys();
    EXPECT_EQ(listed.size(), 92u);
    EXPECT_EQ(listed, std::vector<std::string>(expected.begin(), expected.end()));
}

TEST_F(CommandTable, UngrantedFrameworkCommandsAreAbsent)
{
    for (const char* key : { "plugin:window|close", "plugin:window|set_size", "plugin:window|create",
             "plugin:webview|clear_all_browsing_data", "plugin:webview|create_webview", "plugin:app|show",
             "plugin:app|set_app_theme" }) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(authority.allowed.contains(key));
    }
}

}
