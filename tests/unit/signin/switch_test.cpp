#include "src/signin/last_seen_stamp.h"
#include "src/signin/startup_signin.h"

#include "signin_fixture.h"

#include <sys/stat.h>

#include <fstream>

namespace kavlo {
namespace {

using namespace signin_shell_test;

TEST(SharedSigninSwitch, OffOnlyForATrimmedZero)
{
    struct Case {
        const char* name;
        std::optional<std::string> value;
        bool on;
    };
    const Case cases[] = {
        { "0", "0", false },
        { "spaces around", " 0 ", false },
        { "line feed", "0\n", false },
        { "Unicode spaces", "\u00a0\u20030\u3000", false },
        { "unset", std::nullopt, true },
        { "empty", "", true },
        { "00", "00", true },
        { "false", "false", true },
        { "off", "off", true },
        { "zero inside", "0 0", true },
        { "not UTF-8", "\xff" "0", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EnvOverride env;
        env.set("KAVLO_SHARED_SIGNIN", c.value);
        EXPECT_EQ(shared_signin_enabled(), c.on);
    }
}

TEST(SharedSigninSwitch, OffStartTouchesNothing)
{
    TempDir dir;
    auto shared = dir.path() / "shared";
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 0755);
    std::ofstream(shared / "signed-out-at") << "77\n";
    EnvOverride env;
    env.set("KAVLO_SHARED_SIGNIN", " 0 ");
    env.set("KAVLO_SIGNIN_DIR", shared.string());
    LAST_SEEN_STAMP = 5;

    StderrCapture log;
    EXPECT_EQ(startup_signin("https://panel.kavlo.ir/app/x?y=1"), "https://panel.kavlo.ir/app/x?y=1");
    EXPECT_EQ(log.take(), "[kavlo-signin] start: off\n");
    EXPECT_EQ(LAST_SEEN_STAMP.load(), 5); // the stamp was not read
    struct stat info {};
    ASSERT_EQ(::stat(shared.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u); // no lock was tried (taking it sets the mode to 0700)
}

}
}
