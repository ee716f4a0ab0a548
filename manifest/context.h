#pragma once
// The compiled-in application context, generated at build time from the files of this folder.
#include "framework/context.h"

#include <span>
#include <string_view>

namespace kavlo {

[[nodiscard]] fw::EmbeddedAssets make_embedded_assets();
// Runs on the context thread; takes the asset table over.
[[nodiscard]] fw::Context build_context(fw::EmbeddedAssets assets);

// Every framework command key ("plugin:<group>|<name>") that the capability grants, sorted; lets the
// framework tell a granted command it does not serve from one it does.
[[nodiscard]] std::span<const std::string_view> framework_command_keys();

}
