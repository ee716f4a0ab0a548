#include "src/main/own_page.h"

#include "framework/app.h"
#include "shared-signin/url.h"
#include "src/main/panel.h"

namespace kavlo {

bool is_own_page_address(std::string_view current_url, std::string_view window_label)
{
    auto panel = shared_signin::parse_url(kDefaultPanelUrl);
    auto page = shared_signin::parse_url(current_url);
    if (!page || !panel)
        return false;
    return page->scheme == "https" && page->host == panel->host && window_label == "main";
}

bool is_own_page(const fw::Invoke& call)
{
    // The page may have navigated since the call arrived: re-read the address.
    auto url = call.app->current_url(call.window_label);
    return url && is_own_page_address(*url, call.window_label);
}

}
