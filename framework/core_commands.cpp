// The framework's own command groups that this shell serves: the event group, and read-only queries
// of the app, window, web-view and path groups. Everything else the table grants is answered as
// unsupported.
#include "framework/app_impl.h"

#include <filesystem>

namespace fw {
namespace {

constexpr std::string_view kFrameworkVersion = "1.0.0";

std::string unsupported(std::string_view key) { return std::string(key) + " is not supported by this shell"; }

std::unexpected<std::string> bad_argument(std::string_view name, std::string_view key)
{
    return std::unexpected("invalid argument `" + std::string(name) + "` of command " + std::string(key));
}

std::expected<std::string, std::string> string_arg(const Json& args, const char* name, std::string_view key)
{
    if (!args.is_object() || !args.contains(name) || !args[name].is_string())
        return bad_argument(name, key);
    return args[name].get<std::string>();
}

WindowEntry* target_window(AppImpl& impl, WindowEntry& caller, const Json& args)
{
    if (args.is_object() && args.contains("label") && args["label"].is_string())
        return impl.find(args["label"].get<std::string>());
    return &caller;
}

Answer event_command(AppImpl& impl, WindowEntry& caller, std::uint64_t document, std::string_view name, const Json& args,
    std::string_view key)
{
    auto event = string_arg(args, "event", key);
    if (!event)
        return std::unexpected(event.error());
    if (name == "listen" || name == "unlisten") {
        const char* id_key = name == "listen" ? "handler" : "eventId";
        if (!args.contains(id_key) || !args[id_key].is_number_unsigned())
            return bad_argument(id_key, key);
        auto id = args[id_key].get<std::uint64_t>();
        if (name == "listen")
            caller.event_listeners.listen(document, *event, id);
        else
            caller.event_listeners.unlisten(document, *event, id);
        return name == "listen" ? Json(id) : Json(nullptr);
    }
    std::string payload = args.contains("payload") ? to_page_json(args["payload"]) : "null";
    if (name == "emit") {
        broadcast_event(impl, *event, payload);
        return nullptr;
    }
    auto target = string_arg(args, "target", key);
    if (!target)
        return std::unexpected(target.error());
    if (WindowEntry* entry = impl.find(*target))
        deliver_event(*entry, *event, payload);
    return nullptr;
}

Answer app_command(AppImpl& impl, std::string_view name, std::string_view key)
{
    const Config& config = impl.context.config;
    if (name == "app_name")
        return config.product_name;
    if (name == "app_version")
        return config.version;
    if (name == "app_identifier")
        return config.identifier;
    if (name == "bundle_type")
        return nullptr;
    if (name == "framework_version")
        return std::string(kFrameworkVersion);
    if (name == "multiple_windows_supported")
        return true;
    return std::unexpected(unsupported(key));
}

Json size_json(int width, int height) { return Json { { "width", width }, { "height", height } }; }

Answer window_command(AppImpl& impl, WindowEntry& caller, std::string_view name, const Json& args, std::string_view key)
{
    if (name == "all_windows") {
        Json labels = Json::array();
        for (auto& [label, entry] : impl.windows)
            labels.push_back(label);
        return labels;
    }
    WindowEntry* entry = target_window(impl, caller, args);
    if (!entry)
        return std::unexpected(std::string("window not found"));
    GtkWindow* window = entry->window;
    GtkWidget* widget = GTK_WIDGET(window);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    GdkWindowState state = gdk_window ? gdk_window_get_state(gdk_window) : GdkWindowState(0);
    int scale = gtk_widget_get_scale_factor(widget);
    if (name == "scale_factor")
        return scale;
    if (name == "inner_size" || name == "outer_size") {
        int width = 0, height = 0;
        if (name == "inner_size") {
            width = gtk_widget_get_allocated_width(GTK_WIDGET(entry->view));
            height = gtk_widget_get_allocated_height(GTK_WIDGET(entry->view));
        } else if (gdk_window) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk_window, &frame);
            width = frame.width;
            height = frame.height;
        }
        return size_json(width * scale, height * scale);
    }
    if (name == "inner_position" || name == "outer_position") {
        int x = 0, y = 0;
        if (gdk_window) {
            if (name == "inner_position") {
                gdk_window_get_origin(gdk_window, &x, &y);
            } else {
                GdkRectangle frame;
                gdk_window_get_frame_extents(gdk_window, &frame);
                x = frame.x;
                y = frame.y;
            }
        }
        return Json { { "x", x * scale }, { "y", y * scale } };
    }
    if (name == "is_fullscreen")
        return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (name == "is_minimized")
        return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (name == "is_maximized")
        return gtk_window_is_maximized(window) != 0;
    if (name == "is_focused")
        return gtk_window_is_active(window) != 0;
    if (name == "is_decorated")
        return gtk_window_get_decorated(window) != 0;
    if (name == "is_resizable")
        return gtk_window_get_resizable(window) != 0;
    if (name == "is_maximizable" || name == "is_minimizable" || name == "is_closable")
        return true;
    if (name == "is_visible")
        return gtk_widget_get_visible(widget) != 0;
    if (name == "is_enabled")
        return gtk_widget_get_sensitive(widget) != 0;
    if (name == "is_always_on_top")
        return (state & GDK_WINDOW_STATE_ABOVE) != 0;
    if (name == "title") {
        const char* title = gtk_window_get_title(window);
        return std::string(title ? title : "");
    }
    return std::unexpected(unsupported(key));
}

Answer webview_command(AppImpl& impl, WindowEntry& caller, std::string_view name, const Json& args, std::string_view key)
{
    if (name == "all_webviews") {
        Json views = Json::array();
        for (auto& [label, entry] : impl.windows)
            views.push_back(Json { { "label", label }, { "windowLabel", label } });
        return views;
    }
    WindowEntry* entry = target_window(impl, caller, args);
    if (!entry)
        return std::unexpected(std::string("web view not found"));
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(entry->view));
    if (name == "webview_size")
        return size_json(gtk_widget_get_allocated_width(GTK_WIDGET(entry->view)) * scale,
            gtk_widget_get_allocated_height(GTK_WIDGET(entry->view)) * scale);
    if (name == "webview_position")
        return Json { { "x", 0 }, { "y", 0 } };
    return std::unexpected(unsupported(key));
}

std::expected<std::filesystem::path, std::string> base_directory(const Json& args, std::string_view key)
{
    if (!args.is_object() || !args.contains("directory") || !args["directory"].is_string())
        return bad_argument("directory", key);
    std::string which = args["directory"].get<std::string>();
    const char* home = g_get_home_dir();
    if (which == "home")
        return std::filesystem::path(home);
    if (which == "temp")
        return std::filesystem::path(g_get_tmp_dir());
    if (which == "config")
        return std::filesystem::path(g_get_user_config_dir());
    if (which == "data")
        return std::filesystem::path(g_get_user_data_dir());
    if (which == "cache")
        return std::filesystem::path(g_get_user_cache_dir());
    static const std::pair<const char*, GUserDirectory> user_dirs[] = { { "desktop", G_USER_DIRECTORY_DESKTOP },
        { "document", G_USER_DIRECTORY_DOCUMENTS }, { "download", G_USER_DIRECTORY_DOWNLOAD },
        { "music", G_USER_DIRECTORY_MUSIC }, { "picture", G_USER_DIRECTORY_PICTURES }, { "video", G_USER_DIRECTORY_VIDEOS } };
    for (auto [id, dir] : user_dirs)
        if (which == id) {
            const char* path = g_get_user_special_dir(dir);
            if (!path)
                return std::unexpected("no " + which + " directory");
            return std::filesystem::path(path);
        }
    return std::unexpected("unknown directory " + which);
}

Answer path_command(std::string_view name, const Json& args, std::string_view key)
{
    namespace fs = std::filesystem;
    if (name == "resolve_directory") {
        auto base = base_directory(args, key);
        if (!base)
            return std::unexpected(base.error());
        if (args.contains("path") && args["path"].is_string())
            return (*base / args["path"].get<std::string>()).lexically_normal().string();
        return base->string();
    }
    if (name == "join" || name == "resolve") {
        if (!args.contains("paths") || !args["paths"].is_array())
            return bad_argument("paths", key);
        fs::path out = name == "resolve" ? fs::current_path() : fs::path();
        for (const auto& part : args["paths"]) {
            if (!part.is_string())
                return bad_argument("paths", key);
            out /= part.get<std::string>();
        }
        return out.lexically_normal().string();
    }
    auto path = string_arg(args, "path", key);
    if (!path)
        return std::unexpected(path.error());
    fs::path p(*path);
    if (name == "normalize")
        return p.lexically_normal().string();
    if (name == "dirname")
        return p.parent_path().string();
    if (name == "extname") {
        std::string ext = p.extension().string();
        return ext.empty() ? std::string() : ext.substr(1);
    }
    if (name == "basename")
        return p.filename().string();
    if (name == "is_absolute")
        return p.is_absolute();
    return std::unexpected(unsupported(key));
}

}

Answer run_core_command(AppImpl& impl, WindowEntry& caller, std::uint64_t document, std::string_view key, const Json& args)
{
    // key: "plugin:" group "|" name
    auto bar = key.find('|');
    if (bar == std::string_view::npos)
        return std::unexpected(unsupported(key));
    std::string_view group = key.substr(7, bar - 7);
    std::string_view name = key.substr(bar + 1);
    if (group == "event")
        return event_command(impl, caller, document, name, args, key);
    if (group == "app")
        return app_command(impl, name, key);
    if (group == "window")
        return window_command(impl, caller, name, args, key);
    if (group == "webview")
        return webview_command(impl, caller, name, args, key);
    if (group == "path")
        return path_command(name, args, key);
    return std::unexpected(unsupported(key));
}

}
