// A window whose web process ended: say so on standard error, and load the page again within the
// bound of WebProcessRecovery. Main thread only.
#include "framework/app_impl.h"

#include <cstdio>
#include <string>

namespace fw {
namespace {

const char* reason_text(WebKitWebProcessTerminationReason reason)
{
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "ended on request";
    }
    return "ended";
}

void show_stopped_page(WebKitWebView* view, const char* reason)
{
    std::string page = "<!doctype html><meta charset=\"utf-8\"><title>Page stopped</title>"
                       "<p>The page stopped: its web process ended ("
        + std::string(reason) + ") " + std::to_string(WebProcessRecovery::kMaxReloads + 1) + " times within "
        + std::to_string(WebProcessRecovery::kSpan.count()) + " seconds.</p>";
    webkit_web_view_load_html(view, page.c_str(), nullptr);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    // The document went with its process, and its listeners with it; until the next one commits,
    // nothing is granted in its name.
    entry->document.load_started();
    entry->event_listeners.clear();
    const char* why = reason_text(reason);
    const std::string window = "window \"" + entry->label + "\": its web process " + why;
    switch (entry->recovery.on_ended(WebProcessRecovery::Clock::now())) {
    case WebProcessRecovery::Step::Reload:
        std::fprintf(stderr, "%s; loading the page again (%zu of at most %zu times within %lld s)\n",
            window.c_str(), entry->recovery.recent_reloads(), WebProcessRecovery::kMaxReloads,
            static_cast<long long>(WebProcessRecovery::kSpan.count()));
        // Reload keeps the history entry; before the first commit there is none, so load the address.
        if (webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view)))
            webkit_web_view_reload(view);
        else if (const char* uri = webkit_web_view_get_uri(view))
            webkit_web_view_load_uri(view, uri);
        break;
    case WebProcessRecovery::Step::ShowError:
        std::fprintf(stderr, "%s again after %zu reloads within %lld s; the page is not loaded again\n",
            window.c_str(), WebProcessRecovery::kMaxReloads,
            static_cast<long long>(WebProcessRecovery::kSpan.count()));
        show_stopped_page(view, why);
        break;
    case WebProcessRecovery::Step::Stay:
        std::fprintf(stderr, "%s\n", window.c_str());
        break;
    }
}

}

void watch_web_process(WindowEntry& entry)
{
    g_signal_connect(entry.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &entry);
}

}
