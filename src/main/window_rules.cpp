#include "src/main/window_rules.h"

#include "shared-signin/url.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kavlo::window {

std::expected<AcceptedAddress, AddressRefusal> check_panel_address(std::string_view panel_url, std::string_view url)
{
    auto panel = shared_signin::parse_url(panel_url);
    if (!panel)
        return std::unexpected(AddressRefusal::NoPanelAddress);
    auto address = shared_signin::parse_url(url);
    if (!address)
        return std::unexpected(AddressRefusal::BadAddress);
    if (address->scheme != "https" || !address->host || !panel->host || *address->host != *panel->host)
        return std::unexpected(AddressRefusal::ForeignHost);
    return AcceptedAddress { std::move(address->href), std::move(panel->href) };
}

std::string clean_window_label(const std::optional<std::string>& label)
{
    std::string cleaned;
    for (char c : label.value_or(std::string(kDefaultWindowLabel))) {
        if (cleaned.size() == kMaxWindowLabel)
            break;
        bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (ascii_alnum || c == '-' || c == '_')
            cleaned += c;
    }
    return cleaned.empty() ? std::string(kDefaultWindowLabel) : cleaned;
}

Size bounded_size(const SizeBounds& bounds, std::optional<double> width, std::optional<double> height)
{
    return { std::clamp(width.value_or(bounds.width), bounds.min_width, bounds.max_width),
        std::clamp(height.value_or(bounds.height), bounds.min_height, bounds.max_height) };
}

std::string default_window_title(const std::optional<std::string>& title)
{
    return title.value_or("\xda\xa9\xd8\xa7\xd9\x88\xd9\x84\xd9\x88"); // کاولو
}

std::optional<WindowOp> parse_window_op(std::string_view op)
{
    static constexpr std::array<std::pair<std::string_view, WindowOp>, 7> ops { {
        { "size", WindowOp::Size },
        { "close", WindowOp::Close },
        { "front", WindowOp::Front },
        { "framed", WindowOp::Framed },
        { "frameless", WindowOp::Frameless },
        { "maximize", WindowOp::Maximize },
        { "fullscreen", WindowOp::Fullscreen },
    } };
    for (const auto& [name, value] : ops)
        if (name == op)
            return value;
    return std::nullopt;
}

std::expected<void, std::string> apply_window_op(WindowOp op, std::optional<double> width,
    std::optional<double> height, const WindowPort& port)
{
    using fw::WindowRequest;
    switch (op) {
    case WindowOp::Size: {
        // The way back from full screen and from the maximized state; only the size itself counts.
        Size size = bounded_size(kResizeBounds, width, height);
        (void)port.request(WindowRequest::FullscreenOff);
        (void)port.request(WindowRequest::Unmaximize);
        if (auto sized = port.set_inner_size(size.width, size.height); !sized)
            return sized;
        (void)port.request(WindowRequest::Center);
        return {};
    }
    case WindowOp::Close:
        return port.request(WindowRequest::Close);
    case WindowOp::Front:
        (void)port.request(WindowRequest::Show);
        return port.request(WindowRequest::Focus);
    case WindowOp::Framed:
        return port.request(WindowRequest::DecorationsOn);
    case WindowOp::Frameless:
        return port.request(WindowRequest::DecorationsOff);
    case WindowOp::Maximize:
        return port.request(WindowRequest::Maximize);
    case WindowOp::Fullscreen:
        return port.request(WindowRequest::FullscreenOn);
    }
    return {};
}

}
