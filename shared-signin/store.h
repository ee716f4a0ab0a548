#pragma once
// What every operation on the shared sign-in needs, built afresh for each operation and dropped at
// its end.
#include <chrono>
#include <filesystem>
#include <string>

#include "shared-signin/http.h"
#include "shared-signin/keyring.h"

namespace shared_signin {

inline constexpr std::chrono::milliseconds kSigninLockTimeout { 3000 };

struct SigninStore {
    StoreIdentity identity;
    std::filesystem::path shared_dir;
    std::chrono::milliseconds lock_timeout = kSigninLockTimeout;
    SigninClient client;
    std::string base; // the panel server's base address, e.g. "https://panel.kavlo.ir"
};

// shared_signin_dir(), signin_store_identity(), build_signin_client() and the 3-second lock time-out.
[[nodiscard]] SigninStore make_signin_store(std::string base);

}
