#include "src/signin/maintenance.h"

#include "signin_fixture.h"

namespace kavlo {
namespace {

using namespace signin_shell_test;

TEST(MaintenanceFlags, MatchWholeArgumentsAnywhereAndStateWins)
{
    using Mode = MaintenanceMode;
    struct Case {
        std::vector<std::string> args;
        std::optional<Mode> mode;
    };
    const Case cases[] = {
        { { "kavlo-training" }, std::nullopt },
        { { "kavlo-training", "--kavlo-signout" }, Mode::SignOut },
        { { "kavlo-training", "https://panel.kavlo.ir/x", "--kavlo-signout" }, Mode::SignOut },
        { { "kavlo-training", "--kavlo-signin-state" }, Mode::State },
        { { "kavlo-training", "--kavlo-signout", "--kavlo-signin-state" }, Mode::State },
        { { "kavlo-training", "--kavlo-signin-state", "--kavlo-signout" }, Mode::State },
        { { "--kavlo-signout" }, Mode::SignOut }, // the program's own name counts too
        { { "kavlo-training", "--KAVLO-SIGNOUT" }, std::nullopt },
        { { "kavlo-training", "--kavlo-signout=1" }, std::nullopt },
        { { "kavlo-training", " --kavlo-signin-state" }, std::nullopt },
    };
    for (auto const& c : cases) {
        std::string joined;
        for (auto const& a : c.args)
            joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        EXPECT_EQ(maintenance_mode(c.args), c.mode);
    }
}

TEST(MaintenanceFlags, ReportTheRecordAndSignOut)
{
    SigninFixture fixture;
    REQUIRE_KEYRING_AND_PANEL(fixture);
    fixture.panel.reply("/api/auth/logout", 200, "{}");
    struct Step {
        const char* name;
        bool seed;
        MaintenanceMode mode;
        int status;
        std::string out;
    };
    const Step steps[] = {
        { "state without a record", false, MaintenanceMode::State, 0, "shared sign-in: signed out\n" },
        { "state with a record", true, MaintenanceMode::State, 0, "shared sign-in: signed in\n" },
        { "sign-out with a record", false, MaintenanceMode::SignOut, 0, "shared sign-in: signed out (record removed)\n" },
        { "state afterwards", false, MaintenanceMode::State, 0, "shared sign-in: signed out\n" },
        { "sign-out without a record", false, MaintenanceMode::SignOut, 0, "shared sign-in: signed out (no record)\n" },
    };
    for (auto const& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.seed)
            fixture.seed();
        auto report = run_maintenance(s.mode, fixture.store());
        EXPECT_EQ(report.status, s.status);
        EXPECT_EQ(report.out, s.out);
        EXPECT_EQ(report.err, "");
    }
}

TEST(MaintenanceFlags, SignOutFailsBusyWhileTheLockIsHeld)
{
    SigninFixture fixture;
    REQUIRE_KEYRING_AND_PANEL(fixture);
    fixture.seed();
    auto held = shared_signin::acquire_device_lock(fixture.dir.path() / "shared", std::chrono::milliseconds(0));
    ASSERT_TRUE(held.has_value());
    auto report = run_maintenance(MaintenanceMode::SignOut, fixture.store(std::chrono::milliseconds(120)));
    EXPECT_EQ(report.status, 2);
    EXPECT_EQ(report.out, "");
    EXPECT_EQ(report.err, "shared sign-in: sign-out failed (busy)\n");
    EXPECT_TRUE(fixture.stored().present);
}

}
}
