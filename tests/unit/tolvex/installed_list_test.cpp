#include "src/tolvex/installed_list.h"

#include "tests/unit/downloads/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kavlo::tolvex {
namespace {

using kavlo::testing::ScopedEnv;
using kavlo::testing::TempDir;

TEST(InstalledList, VersionFromTheFileName)
{
    struct Case {
        std::string_view name, version;
    };
    constexpr Case cases[] = {
        { "Tool-2.4.1-x86_64.AppImage", "2.4.1" },
        { "Tool_v1.2.AppImage", "1.2" },
        { "tool2.AppImage", "2" },
        { "App.AppImage", "" },
        { "x86_64.AppImage", "64" },
        { "a..3.1..b.AppImage", "" },
        { "v.10.2.AppImage", "" },
        { "T 1.0.0 build 7.AppImage", "1.0.0" },
        { "\xD8\xA7 12.5.AppImage", "12.5" },
        { "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(version_from_name(c.name), c.version);
    }
}

TEST(InstalledList, NameWithoutTheSuffix)
{
    struct Case {
        std::string_view file, name;
    };
    constexpr Case cases[] = {
        { "Tool.AppImage", "Tool" },
        { "Tool.AppImage.AppImage", "Tool" },
        { "tool.appimage", "tool.appimage" },
        { "Tool.APPIMAGE", "Tool.APPIMAGE" },
        { ".AppImage", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(program_name(c.file), c.name);
    }
}

TEST(InstalledList, ListsOnlyAppImages)
{
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    auto apps = home.path() / "Applications";
    std::filesystem::create_directories(apps / "Folder.AppImage");
    for (std::string name : { "Tool-2.4.1-x86_64.AppImage", "tool.appimage", "readme.txt", "Tool.AppImage.part",
             ".Tool.AppImage.Ab12Cd", "bad\xFF.AppImage" })
        kavlo::testing::write_file(apps / name, "x");

    fw::Json list = list_installed_programs();
    ASSERT_TRUE(list.is_array());
    std::vector<std::string> entries;
    for (const auto& item : list)
        entries.push_back(item.dump());
    std::ranges::sort(entries);
    auto entry = [&](std::string key, std::string name, std::string version) {
        return fw::Json({ { "key", key }, { "location", (apps / key).string() }, { "name", name }, { "version", version } }).dump();
    };
    std::vector<std::string> expected = {
        entry("Folder.AppImage", "Folder", ""),
        entry("Tool-2.4.1-x86_64.AppImage", "Tool-2.4.1-x86_64", "2.4.1"),
        entry("bad\xEF\xBF\xBD.AppImage", "bad\xEF\xBF\xBD", ""),
        entry("tool.appimage", "tool.appimage", ""),
    };
    std::ranges::sort(expected);
    EXPECT_EQ(entries, expected);
    // The keys are written in their fixed order, as text the page reads.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0],
        R"({"key":"Folder.AppImage","location":")" + (apps / "Folder.AppImage").string() + R"(","name":"Folder","version":""})");
}

TEST(InstalledList, EmptyWithoutHomeOrFolder)
{
    {
        ScopedEnv home_env("HOME", std::nullopt);
        EXPECT_EQ(list_installed_programs().dump(), "[]");
    }
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    EXPECT_EQ(list_installed_programs().dump(), "[]");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Applications"));
    kavlo::testing::write_file(home.path() / "Applications", "a file");
    EXPECT_EQ(list_installed_programs().dump(), "[]");
}

}
}
