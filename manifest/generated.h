#pragma once
// The data that manifest/generate.py writes at build time from the files of this folder.
#include "framework/context.h"

#include <string_view>

namespace kavlo::generated {

struct PackageText {
    std::string_view version;
    std::string_view authors;
    std::string_view description;
    std::string_view crate_name;
};

[[nodiscard]] fw::Config config();
[[nodiscard]] PackageText package_text();
[[nodiscard]] fw::EmbeddedAssets embedded_assets();
// The pixels are constant data, referenced where they lie.
[[nodiscard]] fw::WindowIcon default_icon();
// The manifests and the capability resolved into the command table.
[[nodiscard]] fw::Authority authority();

}
