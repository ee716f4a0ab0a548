/*
 * Checks how the environment decides the shared sign-in directory and whether shared sign-in is
 * on. Each case sets every variable its answer depends on, so the result does not change with the
 * environment of the test run.
 */
#include "shared-signin/shared_dir.h"
#include "shared-signin/switch.h"

#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using signin_test::EnvOverride;

TEST(SharedSigninDir, NamesTheDirectoryAfterTheHomeHash)
{
    struct Case {
        std::optional<std::string> home;
        std::string name;
    };
    // An unset, an empty and a non-UTF-8 HOME all lead to the same name.
    const Case cases[] = {
        { "/home/user", "kavlo-signin-09ba673d" },
        { "/root", "kavlo-signin-d5b83f0a" },
        { std::nullopt, "kavlo-signin-84222325" },
        { "", "kavlo-signin-84222325" },
        { "/home/\xFF", "kavlo-signin-84222325" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.home.value_or("(unset)"));
        EnvOverride env;
        // Must be unset, since it would replace the whole path, hashed name included.
        env.set("KAVLO_SIGNIN_DIR", std::nullopt);
        env.set("XDG_RUNTIME_DIR", "/run/user/1000");
        env.set("HOME", c.home);
        EXPECT_EQ(shared_signin::shared_signin_dir(), std::filesystem::path("/run/user/1000") / c.name);
    }
}

TEST(SharedSigninDir, ChoosesTheBaseFromTheEnvironment)
{
    struct Case {
        std::optional<std::string> signin_dir, runtime_dir, tmpdir;
        std::string expected;
    };
    // KAVLO_SIGNIN_DIR is used as it stands, even when relative. Otherwise the base is
    // XDG_RUNTIME_DIR, then TMPDIR, then /tmp, with the hashed name added; an empty
    // KAVLO_SIGNIN_DIR or XDG_RUNTIME_DIR counts as unset.
    const Case cases[] = {
        { "relative/dir", "/run/user/1", "/var/tmp", "relative/dir" },
        { "/chosen", std::nullopt, std::nullopt, "/chosen" },
        { "", "/run/user/1", "/var/tmp", "/run/user/1/kavlo-signin-09ba673d" },
        { std::nullopt, "", "/var/tmp", "/var/tmp/kavlo-signin-09ba673d" },
        { std::nullopt, std::nullopt, "/var/tmp", "/var/tmp/kavlo-signin-09ba673d" },
        { std::nullopt, std::nullopt, std::nullopt, "/tmp/kavlo-signin-09ba673d" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        EnvOverride env;
        env.set("HOME", "/home/user");
        env.set("KAVLO_SIGNIN_DIR", c.signin_dir);
        env.set("XDG_RUNTIME_DIR", c.runtime_dir);
        env.set("TMPDIR", c.tmpdir);
        EXPECT_EQ(shared_signin::shared_signin_dir(), std::filesystem::path(c.expected));
    }
}

TEST(SharedSigninSwitch, IsOffOnlyForATrimmedZero)
{
    struct Case {
        std::optional<std::string> value;
        bool enabled;
    };
    const Case cases[] = {
        { "0", false },
        { " 0 ", false },
        { "0\n", false },
        { "\t0\xC2\xA0", false },
        { std::nullopt, true },
        { "", true },
        { "00", true },
        { "false", true },
        { "off", true },
        { "1", true },
        { "0 0", true },
        { "\xFF", true },
        { "\u00a0\u20030\u3000", false },
        { "\xff" "0", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        EnvOverride env;
        env.set("KAVLO_SHARED_SIGNIN", c.value);
        EXPECT_EQ(shared_signin::shared_signin_enabled(), c.enabled);
    }
}

}
