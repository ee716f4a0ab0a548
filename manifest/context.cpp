#include "manifest/context.h"

#include "manifest/generated.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace embedded {
extern const std::string_view page_api_bundle;
}

namespace kavlo {

fw::EmbeddedAssets make_embedded_assets() { return generated::embedded_assets(); }

fw::Context build_context(fw::EmbeddedAssets assets)
{
    fw::Context context;
    context.config = generated::config();
    context.assets = std::make_unique<fw::EmbeddedAssets>(std::move(assets));

    auto text = generated::package_text();
    auto version = fw::parse_semver(text.version);
    if (!version) {
        // A constant of the build itself: nothing at run time can repair it.
        std::fprintf(stderr, "context: package version \"%.*s\" is not a semantic version\n",
            static_cast<int>(text.version.size()), text.version.data());
        std::abort();
    }
    context.package = { context.config.product_name, std::move(*version), std::string(text.authors),
        std::string(text.description), std::string(text.crate_name) };

    context.authority = generated::authority();
    context.default_icon = generated::default_icon();
    context.page_api_bundle = embedded::page_api_bundle;
    return context;
}

}
