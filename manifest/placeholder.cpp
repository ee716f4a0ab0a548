#include "manifest/context.h"

#include <string_view>

namespace embedded {
extern const std::string_view page_api_bundle;
}

namespace kavlo {

fw::EmbeddedAssets make_embedded_assets() { return {}; }

fw::Context build_context(fw::EmbeddedAssets assets)
{
    fw::Context context;
    context.config.product_name = "Kavlo-training";
    context.config.version = "1.0.0";
    context.config.identifier = "io.kavlo.desktop.training";
    context.assets = std::make_unique<fw::EmbeddedAssets>(std::move(assets));
    context.page_api_bundle = embedded::page_api_bundle;
    std::vector<fw::ResolvedCommand> entries;
    std::vector<std::string> globs = { "main", "kavlo-battle-*", "private-*" };
    entries.push_back({ {}, { fw::ExecutionContext::Kind::Local, {} }, globs, {} });
    for (auto host : { std::string(KAVLO_PANEL_HOST), std::string(KAVLO_SECOND_HOST), "*." + std::string(KAVLO_MAKER_DOMAIN) })
        entries.push_back({ {}, { fw::ExecutionContext::Kind::Remote, { "https", host, "" } }, globs, {} });
    for (auto name : { "kavlo_app_ready", "kavlo_gate_open", "kavlo_gate_show", "tts_available", "tts_speak",
             "tts_stop", "qimo_devtools", "plugin:event|listen", "plugin:event|unlisten" })
        context.authority.allowed[name] = entries;
    context.authority.has_app_manifest = true;
    return context;
}

}
