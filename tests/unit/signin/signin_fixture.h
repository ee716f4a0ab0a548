#pragma once
// A sign-in store of its own for each test: a throw-away shared directory, a keyring entry with a
// unique service name (tests run as parallel processes against one keyring) and the fake panel
// server as the panel's base address.
#include "shared-signin/device_lock.h"
#include "shared-signin/keyring.h"
#include "shared-signin/record.h"
#include "shared-signin/store.h"
#include "tests/unit/shared-signin/fake_panel.h"
#include "tests/unit/shared-signin/keyring_support.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <random>
#include <string>
#include <string_view>

namespace signin_shell_test {

using signin_test::EnvOverride;
using signin_test::FakePanel;
using signin_test::TempDir;
using signin_test::keyring_available;

#define REQUIRE_KEYRING_AND_PANEL(fixture)                                                     \
    if (!signin_shell_test::keyring_available())                                               \
        GTEST_SKIP() << "no test keyring (run under scripts/run-tests.sh)";                    \
    if (!(fixture).panel.ready())                                                              \
    GTEST_SKIP() << "the fake panel server did not start (needs python3 and openssl)"

inline shared_signin::StoreIdentity unique_entry() { return signin_test::unique_entry("shell-signin"); }

// What the fake panel answers for one endpoint.
struct Reply {
    int status = 0; // 0: not set, the fake panel answers 404
    std::string body;
};

inline const std::string kOldToken = "old-refresh-token-0123456789";
inline const std::string kNewToken = "new-refresh-token-abcdefghij";
inline const std::string kTicket = "ticket-0123456789abcdef";

// What a test finds in the keyring entry afterwards.
struct Stored {
    bool present = false;
    std::string user_id;
    std::string refresh_token;
    std::uint64_t updated_at = 0;
};

struct SigninFixture {
    FakePanel panel; // first: it points SSL_CERT_FILE at its own CA, which the store's client reads
    TempDir dir;
    shared_signin::StoreIdentity entry = unique_entry();

    SigninFixture() = default;
    SigninFixture(SigninFixture const&) = delete;
    SigninFixture& operator=(SigninFixture const&) = delete;
    ~SigninFixture()
    {
        if (keyring_available())
            (void)shared_signin::delete_shared_record(entry);
    }

    [[nodiscard]] shared_signin::SigninStore store(std::chrono::milliseconds lock_timeout = std::chrono::milliseconds(3000)) const
    {
        shared_signin::SigninStore s;
        s.identity = entry;
        s.shared_dir = dir.path() / "shared";
        s.lock_timeout = lock_timeout;
        s.client = shared_signin::build_signin_client();
        s.base = panel.base();
        return s;
    }

    // Seeds the entry with a valid record (user "user-1" and kOldToken) written long ago.
    void seed(std::string_view user = "user-1", std::string_view token = kOldToken) const
    {
        std::string secret = R"({"v":1,"user_id":")" + std::string(user) + R"(","refresh_token":")" + std::string(token)
            + R"(","updated_at":5})";
        ASSERT_TRUE(shared_signin::store_shared_record(entry, secret).has_value());
    }

    [[nodiscard]] Stored stored() const
    {
        auto loaded = shared_signin::load_shared_record(entry);
        if (!loaded || !*loaded)
            return {};
        return { true, (*loaded)->user_id, (*loaded)->refresh_token, (*loaded)->updated_at };
    }

    [[nodiscard]] bool lock_file_exists() const { return std::filesystem::exists(dir.path() / "shared" / "device.lock"); }

    [[nodiscard]] std::vector<std::string> request_paths() const
    {
        std::vector<std::string> paths;
        for (auto const& request : panel.requests())
            paths.push_back(request["path"].get<std::string>());
        return paths;
    }
};

// Collects what the code under test writes to standard error.
class StderrCapture {
public:
    StderrCapture() { testing::internal::CaptureStderr(); }
    StderrCapture(StderrCapture const&) = delete;
    StderrCapture& operator=(StderrCapture const&) = delete;
    ~StderrCapture()
    {
        if (!m_taken)
            (void)testing::internal::GetCapturedStderr();
    }
    std::string take()
    {
        m_taken = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool m_taken = false;
};

}
