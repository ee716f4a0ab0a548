#include "src/main/own_page.h"

#include "framework/app.h"
#include "src/main/panel.h"
#include "src/main/window_rules.h"

namespace kavlo {

bool is_own_page_address(std::string_view current_url, std::string_view window_label)
{
    return window_label == "main" && window::check_panel_address(kDefaultPanelUrl, current_url).has_value();
}

bool is_own_page(const fw::Invoke& call)
{
    // The page may have navigated since the call arrived: re-read which document shows.
    auto url = call.app->document_url(call.window_label);
    return url && is_own_page_address(*url, call.window_label);
}

}
