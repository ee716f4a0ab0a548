#pragma once
// The shared unit-test helpers under the names the sign-in library tests use.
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

// One implementation of the folder, file and environment helpers for every unit test.
using TempDir = kavlo::testing::TempDir;
using kavlo::testing::EnvOverride;
using kavlo::testing::read_file;

}
