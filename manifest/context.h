#pragma once
// The compiled-in application context, generated at build time from the files of this folder.
#include "framework/context.h"

namespace kavlo {

[[nodiscard]] fw::EmbeddedAssets make_embedded_assets();
// Runs on the context thread; takes the asset table over.
[[nodiscard]] fw::Context build_context(fw::EmbeddedAssets assets);

}
