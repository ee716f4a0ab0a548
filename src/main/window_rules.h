#pragma once
// The rules of the window commands that need no window: which addresses a further window or
// instance may show, labels, sizes, titles, the page script, and the requests of each window op.
#include "framework/app.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavlo::window {

enum class AddressRefusal { NoPanelAddress, BadAddress, ForeignHost };

struct AcceptedAddress {
    std::string href;       // the requested address as the parser writes it back
    std::string panel_href; // the panel address, likewise
};

// Accepts an absolute https address on exactly the panel address's host; port, credentials, path,
// query and fragment are not compared.
[[nodiscard]] std::expected<AcceptedAddress, AddressRefusal> check_panel_address(std::string_view panel_url, std::string_view url);

inline constexpr std::string_view kDefaultWindowLabel = "kavlo-game";
inline constexpr std::size_t kMaxWindowLabel = 48;

// ASCII letters, digits, "-" and "_" of the label, at most 48 of them; "kavlo-game" when none.
[[nodiscard]] std::string clean_window_label(const std::optional<std::string>& label);

struct SizeBounds {
    double width, min_width, max_width;
    double height, min_height, max_height;
};
inline constexpr SizeBounds kResizeBounds { 1280, 320, 7680, 800, 240, 4320 };
inline constexpr SizeBounds kNewWindowBounds { 1280, 480, 7680, 800, 360, 4320 };

struct Size {
    double width, height;
    bool operator==(const Size&) const = default;
};

// Absent values take the default, then both are clamped; fractions stay.
[[nodiscard]] Size bounded_size(const SizeBounds& bounds, std::optional<double> width, std::optional<double> height);

// The given title, even empty; else the product word in Persian script.
[[nodiscard]] std::string default_window_title(const std::optional<std::string>& title);

enum class WindowOp { Size, Close, Front, Framed, Frameless, Maximize, Fullscreen };

// Exact, case-sensitive op names.
[[nodiscard]] std::optional<WindowOp> parse_window_op(std::string_view op);

// How an op reaches its window: requests handed to the main loop, each reporting only whether it
// could be handed over.
struct WindowPort {
    std::function<std::expected<void, std::string>(fw::WindowRequest)> request;
    std::function<std::expected<void, std::string>(double width, double height)> set_inner_size;
};

// Sends the op's requests in order and reports the one failure the op answers with.
[[nodiscard]] std::expected<void, std::string> apply_window_op(WindowOp op, std::optional<double> width,
    std::optional<double> height, const WindowPort& port);

}
