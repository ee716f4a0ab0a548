/*
 * Checks that a start with sign-in sharing switched off returns its URL unchanged and leaves the
 * stamp and the shared directory alone.
 */
#include "src/signin/last_seen_stamp.h"
#include "src/signin/startup_signin.h"

#include "signin_fixture.h"

#include <sys/stat.h>

#include <fstream>

namespace kavlo {
namespace {

using namespace signin_shell_test;

TEST(SharedSigninSwitch, OffStartTouchesNothing)
{
    TempDir dir;
    auto shared = dir.path() / "shared";
    // The chmod that follows fixes the mode, which would otherwise depend on the umask.
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 0755);
    std::ofstream(shared / "signed-out-at") << "77\n";
    EnvOverride env;
    // The padded 0 must still count as off.
    env.set("KAVLO_SHARED_SIGNIN", " 0 ");
    env.set("KAVLO_SIGNIN_DIR", shared.string());
    LAST_SEEN_STAMP = 5;

    StderrCapture log;
    EXPECT_EQ(startup_signin("https://panel.kavlo.ir/app/x?y=1"), "https://panel.kavlo.ir/app/x?y=1");
    EXPECT_EQ(log.take(), "[kavlo-signin] start: off\n");
    EXPECT_EQ(LAST_SEEN_STAMP.load(), 5); // the stamp was not read
    EXPECT_EQ(kavlo::testing::mode_bits(shared), 0755u); // no lock was tried (taking it sets the mode to 0700)
}

}
}
