#pragma once
// Helpers for the sign-in library tests: environment overrides and throw-away directories.
#include "tests/unit/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace signin_test {

// Sets (or unsets) environment variables for the lifetime of the object and restores them after.
class EnvOverride {
public:
    EnvOverride() = default;
    EnvOverride(EnvOverride const&) = delete;
    EnvOverride& operator=(EnvOverride const&) = delete;
    ~EnvOverride()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    void set(std::string const& name, std::optional<std::string> const& value)
    {
        const char* old = std::getenv(name.c_str());
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// One implementation of the folder and file helpers for every unit test.
using TempDir = kavlo::testing::TempDir;
using kavlo::testing::read_file;

}
