#include "src/main/setup.h"

#include "shared-signin/switch.h"
#include "shared-signin/url.h"
#include "src/main/download_slot.h"
#include "src/main/init_script.h"
#include "src/signin/startup_signin.h"
#include "src/signin/watcher.h"

#include <cstdio>
#include <cstdlib>

namespace kavlo {
namespace {

constexpr std::string_view kMainLabel = "main";

}

bool allow_panel_permission(fw::PermissionKind kind, std::string_view document_uri, const std::optional<std::string>& panel_host)
{
    if (kind == fw::PermissionKind::Other || !panel_host)
        return false;
    auto page = shared_signin::parse_url(document_uri);
    return page && page->host && *page->host == *panel_host;
}

std::expected<void, std::string> setup(fw::App& app, std::string title, std::string panel_url)
{
    app.manage(UpdateSlot {});
    app.manage(TolvexSlot {});

    std::string first_address = startup_signin(panel_url);

    fw::WindowOptions window;
    window.label = std::string(kMainLabel);
    if (first_address.starts_with("http")) {
        auto parsed = shared_signin::parse_url(first_address);
        if (!parsed) {
            std::fprintf(stderr, "invalid start address: %s\n", parsed.error().c_str());
            std::abort();
        }
        window.url = parsed->href;
    } else {
        window.external = false;
        window.url = "index.html";
    }
    window.title = std::move(title);
    window.width = 1280;
    window.height = 800;
    window.min_size = std::pair(480.0, 360.0);
    window.maximized = true;
    // A mailto: link or another program's address must not put an error page in place of the panel.
    window.keep_page_on_unshowable = true;
    window.init_script = main_window_init_script(panel_url, boot_language());
    if (auto created = app.create_window(window); !created)
        return created;

    app.enable_webrtc_and_media(kMainLabel);
    if (panel_url.starts_with("http")) {
        std::optional<std::string> panel_host;
        if (auto parsed = shared_signin::parse_url(panel_url); parsed && parsed->host)
            panel_host = parsed->host;
        app.set_permission_policy(kMainLabel, [panel_host](fw::PermissionKind kind, std::string_view uri) {
            return allow_panel_permission(kind, uri, panel_host);
        });
    }
    if (shared_signin::shared_signin_enabled())
        start_signout_watcher(app, kMainLabel, panel_url);
    return {};
}

}
