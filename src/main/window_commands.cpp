#include "framework/app.h"
#include "src/main/commands.h"
#include "src/main/executable_path.h"
#include "src/main/init_script.h"
#include "src/main/panel.h"
#include "src/main/process.h"
#include "src/main/window_rules.h"

namespace kavlo {
namespace {

std::string refusal_text(window::AddressRefusal why)
{
    switch (why) {
    case window::AddressRefusal::NoPanelAddress:
        return "no panel address";
    case window::AddressRefusal::BadAddress:
        return "bad address";
    case window::AddressRefusal::ForeignHost:
        break;
    }
    return "foreign host refused";
}

struct RequestedSize {
    std::optional<double> width;
    std::optional<double> height;
};

// The optional "width" and "height" arguments, read in that order.
std::expected<RequestedSize, std::string> requested_size(const fw::Invoke& call)
{
    auto width = fw::arg_opt_number(call, "width");
    if (!width)
        return std::unexpected(width.error());
    auto height = fw::arg_opt_number(call, "height");
    if (!height)
        return std::unexpected(height.error());
    return RequestedSize { *width, *height };
}

}

fw::Answer kavlo_window_ctl(fw::Invoke& call)
{
    const std::string label = call.window_label;
    auto op = fw::arg_string(call, "op");
    if (!op)
        return std::unexpected(op.error());
    auto size = requested_size(call);
    if (!size)
        return std::unexpected(size.error());
    auto which = window::parse_window_op(*op);
    if (!which)
        return std::unexpected(std::string("kavlo_window_ctl: unknown op"));

    fw::App* app = call.app;
    window::WindowPort port {
        [&](fw::WindowRequest what) { return app->request(label, what); },
        [&](double w, double h) { return app->set_inner_size(label, w, h); },
    };
    if (auto done = window::apply_window_op(*which, size->width, size->height, port); !done)
        return std::unexpected(done.error());
    return nullptr;
}

fw::Answer kavlo_open_window(fw::Invoke& call)
{
    fw::App* app = call.app;
    auto url = fw::arg_string(call, "url");
    if (!url)
        return std::unexpected(url.error());
    auto size = requested_size(call);
    if (!size)
        return std::unexpected(size.error());
    auto label = fw::arg_opt_string(call, "label");
    if (!label)
        return std::unexpected(label.error());
    auto title = fw::arg_opt_string(call, "title");
    if (!title)
        return std::unexpected(title.error());
    // The window system takes a title as a C string: it would end at the NUL.
    if (*title && (*title)->find('\0') != std::string::npos)
        return std::unexpected(fw::arg_error_text(call, "title", "a NUL character cannot be part of a title"));

    auto address = window::check_panel_address(kDefaultPanelUrl, *url);
    if (!address)
        return std::unexpected("kavlo_open_window: " + refusal_text(address.error()));
    std::string name = window::clean_window_label(*label);
    window::Size bounded = window::bounded_size(window::kNewWindowBounds, size->width, size->height);
    fw::WindowOptions options;
    options.label = name;
    options.url = address->href;
    options.external = true;
    options.title = window::default_window_title(*title);
    options.width = bounded.width;
    options.height = bounded.height;
    options.visible = true;
    options.focused = true;
    options.init_script = new_window_init_script(address->panel_href);
    // A window of that label keeps its page: it only comes to the front.
    auto created = app->open_or_present_window(options);
    if (!created)
        return std::unexpected(created.error());
    if (*created)
        (void)app->request(name, fw::WindowRequest::Focus);
    return nullptr;
}

fw::Answer kavlo_open_app_window(fw::Invoke& call)
{
    auto url = fw::arg_string(call, "url");
    if (!url)
        return std::unexpected(url.error());
    auto address = window::check_panel_address(kDefaultPanelUrl, *url);
    if (!address) {
        // Only the no-panel text names the command here.
        if (address.error() == window::AddressRefusal::NoPanelAddress)
            return std::unexpected("kavlo_open_app_window: " + refusal_text(address.error()));
        return std::unexpected(refusal_text(address.error()));
    }
    auto name = program_name();
    if (!name)
        return std::unexpected(name.error());
    process::Options running;
    running.program = kRunningProgram;
    // The new instance lives on its own; its exit status is collected in the background only so
    // that it never lingers as our zombie.
    if (auto started = process::start_detached({ *name, address->href }, running); !started)
        return std::unexpected(started.error());
    return nullptr;
}

}
