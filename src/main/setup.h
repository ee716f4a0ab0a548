#pragma once
#include "framework/app.h"

#include <string>

namespace kavlo {

// The setup step: download states, start-up sign-in, init script, main window, engine settings,
// permission rule and the sign-out watcher. Runs once on the main thread when the loop is ready.
std::expected<void, std::string> setup(fw::App& app, std::string title, std::string panel_url);

// The permission rule of the main window: geolocation and user media only while the document
// showing in the top frame is on the panel host (none showing, as while one is replaced: denied).
[[nodiscard]] bool allow_panel_permission(fw::PermissionKind kind, std::string_view document_uri,
    const std::optional<std::string>& panel_host);

}
