#include "framework/app.h"
#include "src/main/commands.h"
#include "src/main/own_page.h"

namespace kavlo {
namespace {

fw::Answer show_if_own_page(fw::Invoke& call)
{
    if (!is_own_page(call))
        return std::unexpected(std::string("gate: not the application's own page"));
    if (auto shown = call.app->request(call.window_label, fw::WindowRequest::Show); !shown)
        return std::unexpected(shown.error());
    return nullptr;
}

}

fw::Answer kavlo_gate_open(fw::Invoke& call) { return show_if_own_page(call); }
fw::Answer kavlo_gate_show(fw::Invoke& call) { return show_if_own_page(call); }

fw::Answer kavlo_app_ready(fw::Invoke& call)
{
    if (!is_own_page(call))
        return std::unexpected(std::string("ready: not the application's own page"));
    return nullptr;
}

}
