#pragma once
// The shared unit-test helpers under the names the sign-in library tests use.
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace signin_test {

// One implementation of the folder, file and environment helpers for every unit test.
using TempDir = kavlo::testing::TempDir;
using kavlo::testing::EnvOverride;
using kavlo::testing::read_file;

// Sets a file's access and modification times to `age` before now.
inline void set_age(std::filesystem::path const& path, std::chrono::milliseconds age)
{
    auto when = std::chrono::system_clock::now() - age;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}
