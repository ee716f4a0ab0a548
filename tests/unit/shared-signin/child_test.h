#pragma once
// Some checks need a process of their own (the keyring client keeps its bus connection for the life
// of a process), so a test runs one test of this binary again as a child.
#include <gtest/gtest.h>
#include <glib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace signin_test {

// Environment changes for the child: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs the tests of `filter` in a child of this test binary, with this process's environment changed
// by `changes` and argv behind `wrapper` (a program and its arguments that execs the rest), and expects
// exactly one of them to pass.
inline void expect_child_test_passes(std::string const& filter, EnvChanges const& changes,
    std::vector<std::string> const& wrapper = {})
{
    char** env = g_get_environ();
    for (auto const& [name, value] : changes)
        env = value ? g_environ_setenv(env, name.c_str(), value->c_str(), TRUE) : g_environ_unsetenv(env, name.c_str());
    std::string filter_arg = "--gtest_filter=" + filter;
    gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    std::vector<std::string> args = wrapper;
    args.push_back(self ? self : "/proc/self/exe");
    args.push_back(filter_arg);
    g_free(self);
    std::vector<gchar*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 0;
    bool spawned = g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
        &out, nullptr, &status, nullptr);
    g_strfreev(env);
    ASSERT_TRUE(spawned);
    std::string text = out ? out : "";
    g_free(out);
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
    EXPECT_EQ(text.find("SKIPPED"), std::string::npos) << text;
}

}
