#include "src/tolvex/launch.h"

#include "tests/unit/downloads/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace kavlo::tolvex {
namespace {

using kavlo::testing::ScopedEnv;
using kavlo::testing::TempDir;

class Launch : public ::testing::Test {
protected:
    // The word test looks at the whole path, so the test folder itself must not hold the word.
    TempDir temp { names_product(std::filesystem::temp_directory_path().string()) ? "/tmp" : std::filesystem::temp_directory_path() };
    std::filesystem::path programs = temp.path() / "Kavlo Apps";
    std::filesystem::path record = temp.path() / "launched.args";

    void SetUp() override { std::filesystem::create_directories(programs); }
};

TEST_F(Launch, ChecksTheWordAndThePath)
{
    std::string persian = (temp.path() / "\xDA\xA9\xD8\xA7\xD9\x88\xD9\x84\xD9\x88-tool").string();
    kavlo::testing::write_file(persian, "x");
    std::string kelvin = (temp.path() / "\xE2\x84\xAA" "avlo").string();
    kavlo::testing::write_file(kelvin, "x");
    std::string plain = (temp.path() / "tool").string();
    kavlo::testing::write_file(plain, "x");
    std::string capitals = (temp.path() / "KAVLO-TOOL").string();
    kavlo::testing::write_file(capitals, "x");
    std::string tool = (programs / "tool").string();
    kavlo::testing::write_file(tool, "x");
    // Names that carry the word but lead to a file whose path does not.
    std::string climbing = (programs / ".." / "tool").string();
    std::string link_out = (temp.path() / "kavlo-link").string();
    std::filesystem::create_symlink(plain, link_out);
    std::string link_in = (temp.path() / "kavlo-link-in").string();
    std::filesystem::create_symlink(tool, link_in);

    struct Case {
        std::string path;
        std::string result; // the cleaned path, or the error
        bool ok;
    };
    const Case cases[] = {
        { tool, tool, true },
        { "\"" + tool + "\"", tool, true },
        { "\"\"" + tool + "\"", tool, true },
        { capitals, capitals, true },
        { programs.string(), programs.string(), true },
        { persian, persian, true },
        { kelvin, kelvin, true },
        { link_in, tool, true },
        { plain, "not a Kavlo program", false },
        { climbing, "not a Kavlo program", false },
        { link_out, "not a Kavlo program", false },
        { "/bin/sh", "not a Kavlo program", false },
        { "", "not a Kavlo program", false },
        { "\"\"", "not a Kavlo program", false },
        { "k\"avlo", "not a Kavlo program", false },
        { (programs / "missing").string(), "not installed", false },
        { "/nowhere/KAVLO", "not installed", false },
        { std::string("/kavlo\0/bin/sh", 14), "not installed", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = check_launch_path(c.path);
        if (c.ok) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, c.result);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.result);
        }
    }
}

TEST_F(Launch, StartsTheProgramWithoutArguments)
{
    auto program = programs / "kavlo-tool";
    kavlo::testing::write_recording_program(program, record);
    auto answer = launch_program("\"" + program.string() + "\"");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->is_null());
    auto args = kavlo::testing::read_when_present(record);
    ASSERT_TRUE(args);
    EXPECT_EQ(kavlo::testing::lines(*args), (std::vector<std::string> { program.string() }));
}

TEST_F(Launch, FolderWithTheWordFailsToStart)
{
    auto answer = launch_program(programs.string());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Permission denied (os error 13)");
}

TEST_F(Launch, BareNameStartsTheCheckedFileNotOneOnPath)
{
    kavlo::testing::write_recording_program(programs / "kavlo-tool", record);
    ScopedEnv path_env("PATH", (temp.path() / "empty").string());
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(programs);
    auto answer = launch_program("kavlo-tool");
    std::filesystem::current_path(old);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(kavlo::testing::read_when_present(record));
}

}
}
