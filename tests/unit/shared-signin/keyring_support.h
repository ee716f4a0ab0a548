#pragma once
// The test keyring: whether the run provides one, and entries that parallel test processes do not share.
#include "shared-signin/keyring.h"

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

namespace signin_test {

// scripts/run-tests.sh starts an unlocked keyring and says so.
inline bool keyring_available()
{
    const char* flag = std::getenv("KAVLO_TEST_KEYRING");
    return flag && std::string_view(flag) == "1";
}

// A keyring entry of this process's own, under "ir.kavlo.test.<area>.".
inline shared_signin::StoreIdentity unique_entry(std::string_view area)
{
    std::random_device random;
    return { "ir.kavlo.test." + std::string(area) + "." + std::to_string(::getpid()) + "." + std::to_string(random()),
        "shared" };
}

}
