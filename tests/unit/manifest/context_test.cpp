#include "manifest/context.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return { bytes.begin(), bytes.end() }; }

TEST(EmbeddedPage, IndexIsTheBlankStubPage)
{
    auto assets = kavlo::make_embedded_assets();
    auto page = assets.get("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->size(), 472u);
    auto text = as_text(*page);
    EXPECT_TRUE(text.starts_with("<!DOCTYPE html>\n"));
    EXPECT_NE(text.find("<body></body>"), std::string::npos);
    EXPECT_EQ(text.find("<script"), std::string::npos);
    EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr));
}

TEST(EmbeddedPage, OtherPathsHaveNoAsset)
{
    auto assets = kavlo::make_embedded_assets();
    for (const char* path : { "", "/", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/", "//index.html",
             "/index.html?x=1", "/favicon.ico" }) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(assets.get(path).has_value());
    }
}

TEST(EmbeddedPage, TableHoldsOneCompressedPageAndNoHashes)
{
    auto assets = kavlo::make_embedded_assets();
    const auto& pairs = assets.iter();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs.begin()->first, "/index.html");
    EXPECT_LT(pairs.begin()->second.size(), 472u);
    EXPECT_TRUE(assets.csp_hashes("/index.html").empty());
}

TEST(EmbeddedPage, ContextOwnsTheTableItWasGiven)
{
    auto context = kavlo::build_context(kavlo::make_embedded_assets());
    ASSERT_NE(context.assets, nullptr);
    auto page = context.assets->get("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->size(), 472u);
}

class BrotliStreams : public testing::Test {
protected:
    kavlo::testing::TempDir temp;
    const std::filesystem::path& dir = temp.path();

    // Compresses with the real brotli program, as the build does.
    std::vector<std::uint8_t> compress(const std::string& data)
    {
        auto in = dir / "in", out = dir / "in.br";
        std::ofstream(in, std::ios::binary) << data;
        std::string in_path = in.string(), out_path = out.string();
        const char* argv[] = { "brotli", "-f", "-q", "11", "-o", out_path.c_str(), in_path.c_str(), nullptr };
        gint status = 0;
        GError* error = nullptr;
        bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
            nullptr, nullptr, &status, &error);
        if (!ran)
            g_clear_error(&error);
        EXPECT_TRUE(ran && g_spawn_check_wait_status(status, nullptr));
        std::ifstream file(out, std::ios::binary);
        return { std::istreambuf_iterator<char>(file), {} };
    }
};

TEST_F(BrotliStreams, PagesMuchLargerThanTheirStreamDecodeWhole)
{
    std::string data(1 << 20, 'a');
    data += "end";
    auto stream = compress(data);
    ASSERT_LT(stream.size(), 1000u);
    fw::EmbeddedAssets assets;
    assets.assets.emplace("/big.html", stream);
    auto page = assets.get("/big.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(as_text(*page), data);
}

TEST_F(BrotliStreams, BrokenStreamsGiveNoPartialPage)
{
    std::string data;
    for (int i = 0; i < 2000; ++i)
        data += std::to_string(i * 7919) + ",";
    auto stream = compress(data);
    ASSERT_GT(stream.size(), 16u);

    auto truncated = std::vector<std::uint8_t>(stream.begin(), stream.end() - 8);
    auto trailing = stream;
    trailing.push_back(0);
    const std::vector<std::uint8_t> garbage = { 0xff, 0xff, 0xff, 0xff, 0x00, 0x01 };
    const std::vector<std::uint8_t> empty;

    struct Case {
        const char* name;
        const std::vector<std::uint8_t>& bytes;
    };
    const Case cases[] = { { "truncated", truncated }, { "trailing byte", trailing }, { "garbage", garbage },
        { "empty", empty } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fw::EmbeddedAssets assets;
        assets.assets.emplace("/x", c.bytes);
        EXPECT_FALSE(assets.get("/x").has_value());
    }
}

TEST(DefaultIcon, Is32By32RgbaInConstantData)
{
    auto first = kavlo::build_context(kavlo::make_embedded_assets());
    auto second = kavlo::build_context(kavlo::make_embedded_assets());
    const auto& icon = first.default_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Referenced where it lies, not copied per build.
    EXPECT_EQ(icon.rgba.data(), second.default_icon.rgba.data());

    auto alpha = [&](unsigned x, unsigned y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 16), 255);
    std::size_t distinct_colours = 0;
    std::vector<bool> seen(1 << 24);
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        std::size_t colour = (icon.rgba[i] << 16) | (icon.rgba[i + 1] << 8) | icon.rgba[i + 2];
        if (icon.rgba[i + 3] == 255 && !seen[colour]) {
            seen[colour] = true;
            ++distinct_colours;
        }
    }
    EXPECT_GE(distinct_colours, 2u); // a mark on a background, not a flat square
}

TEST(Configuration, HoldsTheShellsValues)
{
    auto context = kavlo::build_context(kavlo::make_embedded_assets());
    const auto& config = context.config;
    EXPECT_EQ(config.product_name, "Kavlo-training");
    EXPECT_EQ(config.version, "1.0.0");
    EXPECT_EQ(config.identifier, "io.kavlo.desktop.training");
    EXPECT_EQ(config.frontend_dist, "../dist-stub");
    const std::vector<std::string> icons = { "32x32.png", "128x128.png", "128x128@2x.png", "icon.png", "icon.ico" };
    EXPECT_EQ(config.bundle_icons, icons);
    EXPECT_TRUE(config.global_page_api);
    EXPECT_FALSE(config.use_application_id);
    EXPECT_FALSE(context.page_api_bundle.empty());
}

TEST(PackageInfo, NamesTheProductAndParsesItsVersion)
{
    auto context = kavlo::build_context(kavlo::make_embedded_assets());
    const auto& package = context.package;
    EXPECT_EQ(package.name, "Kavlo-training");
    EXPECT_EQ(package.version.major, 1u);
    EXPECT_EQ(package.version.minor, 0u);
    EXPECT_EQ(package.version.patch, 0u);
    EXPECT_EQ(package.version.pre, "");
    EXPECT_EQ(package.version.build, "");
    EXPECT_EQ(package.authors, "Kavlo");
    EXPECT_EQ(package.description, "Kavlo desktop standalone \xE2\x80\x94 training");
    EXPECT_EQ(package.crate_name, "kavlo_training");
}

TEST(SemVer, ParsesTheStandardForm)
{
    struct Case {
        const char* text;
        bool valid;
        unsigned major = 0, minor = 0, patch = 0;
        const char* pre = "";
        const char* build = "";
    };
    const Case cases[] = {
        { "1.0.0", true, 1, 0, 0 },
        { "0.0.0", true, 0, 0, 0 },
        { "10.20.30", true, 10, 20, 30 },
        { "4294967295.0.1", true, 4294967295u, 0, 1 },
        { "1.2.3-alpha.1", true, 1, 2, 3, "alpha.1" },
        { "1.2.3-x-y.0", true, 1, 2, 3, "x-y.0" },
        { "1.2.3+001.sha-5", true, 1, 2, 3, "", "001.sha-5" },
        { "1.2.3-rc.1+b.7", true, 1, 2, 3, "rc.1", "b.7" },
        { "1.2.3-0a", true, 1, 2, 3, "0a" },
        { "", false },
        { "1", false },
        { "1.0", false },
        { "1.0.0.0", false },
        { "01.0.0", false },
        { "1.00.0", false },
        { "1.0.-1", false },
        { "v1.0.0", false },
        { " 1.0.0", false },
        { "1.0.0 ", false },
        { "1.0.0-", false },
        { "1.0.0+", false },
        { "1.0.0-01", false },
        { "1.0.0-a..b", false },
        { "1.0.0-a_b", false },
        { "1.0.0+a+b", false },
        { "4294967296.0.0", false },
        { "1..0", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto version = fw::parse_semver(c.text);
        ASSERT_EQ(version.has_value(), c.valid);
        if (!version)
            continue;
        EXPECT_EQ(version->major, c.major);
        EXPECT_EQ(version->minor, c.minor);
        EXPECT_EQ(version->patch, c.patch);
        EXPECT_EQ(version->pre, c.pre);
        EXPECT_EQ(version->build, c.build);
    }
}

}
