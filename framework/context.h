#pragma once
// The compiled-in context an application is built from.
#include "framework/acl.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

// Pages served under the application's own scheme; bytes are Brotli streams, decompressed on request.
struct EmbeddedAssets {
    std::map<std::string, std::span<const std::uint8_t>, std::less<>> assets;

    void setup() const { }
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
    [[nodiscard]] const auto& iter() const { return assets; }
    [[nodiscard]] std::vector<std::string> csp_hashes(std::string_view) const { return {}; }
};

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre, build;
};
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    bool global_page_api = true;
    bool use_application_id = false;
};

struct WindowIcon {
    unsigned width = 0, height = 0;
    std::span<const std::uint8_t> rgba;
};

struct Context {
    Config config;
    std::unique_ptr<EmbeddedAssets> assets;
    WindowIcon default_icon;
    PackageInfo package;
    Authority authority;
    std::string_view page_api_bundle;   // the page-side API: a function of the native post, run per document
};

}
