/*
 * Checks the shared sign-in entry against a real Secret Service keyring: storing, reading,
 * replacing and deleting it, using it together with another program, and the errors when the bus
 * or the entry is out of reach. Tests on the run's keyring skip when there is none, and write to
 * entries of their own. Cases that need a broken bus, or a daemon they can stop, come in pairs: a
 * parent test prepares the environment and runs a child test by filter in a new process, and the
 * child, which skips in a normal run, does the checking.
 */
#include "shared-signin/keyring.h"

#include "child_test.h"
#include "keyring_support.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <random>

namespace {

using shared_signin::StoreIdentity;
using signin_test::TempDir;

// Tests run in parallel processes against one keyring: each uses an entry of its own.
StoreIdentity unique_entry() { return signin_test::unique_entry("signin"); }

using signin_test::keyring_available;

// 24 bytes from the allowed characters, so new_shared_record accepts it, also with "-rotated"
// added (32 bytes).
const std::string kToken = "refresh-token-0123456789";

// ok stays false both when the program cannot be started and when it ends with a failure, so
// callers need only one check.
struct Run {
    bool ok = false;
    std::string out;
};

// Runs a program with `input` on its standard input and collects its standard output.
Run run(std::vector<std::string> const& args, std::string const& input = {})
{
    // The pointers borrow from args, which outlives the spawn call; the list must end in a null
    // pointer.
    std::vector<char*> argv;
    for (auto const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Run result;
    GPid pid = 0;
    gint in_fd = -1, out_fd = -1;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid, &in_fd,
            &out_fd, nullptr, nullptr))
        return result;
    // The write end is closed with or without input, so a program that reads to the end of its
    // standard input, as secret-tool store does, can finish.
    if (!input.empty())
        [[maybe_unused]] auto n = ::write(in_fd, input.data(), input.size());
    ::close(in_fd);
    char buffer[4096];
    // Output is drained before waitpid: a child with more to say than the pipe holds would block
    // on its write while this process blocked waiting for it.
    for (ssize_t n; (n = ::read(out_fd, buffer, sizeof buffer)) > 0;)
        result.out.append(buffer, static_cast<std::size_t>(n));
    ::close(out_fd);
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child to this waitpid; without that flag its exit
    // status could not be collected here.
    gint status = 0;
    ::waitpid(pid, &status, 0);
    g_spawn_close_pid(pid);
    // True only for a normal exit with code 0; a signal or any other code gives false.
    result.ok = g_spawn_check_wait_status(status, nullptr);
    return result;
}

// Needs no keyring. Other programs find the entry by these exact two strings, so changing either
// one would cut this application off from records already stored.
TEST(SharedSigninKeyring, NamesTheSharedEntry)
{
    auto identity = shared_signin::signin_store_identity();
    EXPECT_EQ(identity.service, "ir.kavlo.desktop.signin");
    EXPECT_EQ(identity.account, "shared");
}

TEST(SharedSigninKeyring, StoresReadsReplacesAndDeletes)
{
    if (!keyring_available())
        GTEST_SKIP() << "no test keyring (run under scripts/run-tests.sh)";
    // Results have two layers here: the outer one says whether the keyring answered, the inner one
    // whether it held a valid record. Deleting an entry that was never stored succeeds, and
    // loading it then gives success with no record inside.
    auto entry = unique_entry();
    ASSERT_TRUE(shared_signin::delete_shared_record(entry).has_value());
    auto none = shared_signin::load_shared_record(entry);
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_FALSE(none->has_value());

    auto record = shared_signin::new_shared_record("user-1", kToken);
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(shared_signin::store_shared_record(entry, shared_signin::shared_record_to_json(*record)).has_value());
    auto loaded = shared_signin::load_shared_record(entry);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->user_id, "user-1");
    EXPECT_EQ((*loaded)->refresh_token, kToken);
    EXPECT_EQ((*loaded)->updated_at, record->updated_at);

    // A second store under the same identity must replace the secret, so the next load sees the
    // 32-byte token and not the first one.
    auto rotated = shared_signin::new_shared_record("user-1", kToken + "-rotated");
    ASSERT_TRUE(shared_signin::store_shared_record(entry, shared_signin::shared_record_to_json(*rotated)).has_value());
    loaded = shared_signin::load_shared_record(entry);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->refresh_token, kToken + "-rotated");

    ASSERT_TRUE(shared_signin::delete_shared_record(entry).has_value());
    loaded = shared_signin::load_shared_record(entry);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->has_value());
    // Delete can be repeated: with the entry already gone it still reports success.
    EXPECT_TRUE(shared_signin::delete_shared_record(entry).has_value());
}

// A secret that is text but not a usable record counts as "no record", not as an error, and
// loading must leave it in place, since a program with a newer format may own it.
TEST(SharedSigninKeyring, InvalidSecretReadsAsNoRecordAndStays)
{
    if (!keyring_available())
        GTEST_SKIP() << "no test keyring (run under scripts/run-tests.sh)";
    auto entry = unique_entry();
    // Complete and well formed except for version 2, so the version alone makes the reader refuse
    // it.
    const std::string v2 = R"({"v":2,"user_id":"u","refresh_token":")" + kToken + R"(","updated_at":1})";
    for (auto const& secret : { v2, std::string("not json") }) {
        SCOPED_TRACE(secret);
        ASSERT_TRUE(shared_signin::store_shared_record(entry, secret).has_value());
        auto loaded = shared_signin::load_shared_record(entry);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        EXPECT_FALSE(loaded->has_value());
        // Reads the raw secret, past the record parser, to show that the load did not delete it. A
        // failed read becomes std::nullopt through value_or, which differs from the secret and so
        // fails the check too.
        EXPECT_EQ(shared_signin::read_keyring_secret(entry).value_or(std::nullopt), secret);
    }
    EXPECT_TRUE(shared_signin::delete_shared_record(entry).has_value());
}

TEST(SharedSigninKeyring, SharesTheEntryWithOtherApplications)
{
    if (!keyring_available())
        GTEST_SKIP() << "no test keyring (run under scripts/run-tests.sh)";
    std::unique_ptr<char, decltype(&g_free)> secret_tool(g_find_program_in_path("secret-tool"), g_free);
    if (!secret_tool)
        GTEST_SKIP() << "secret-tool is not installed";
    auto entry = unique_entry();
    // Another application's item: same lookup attributes, its own extra ones, no schema of ours.
    auto other = R"({"v":1,"user_id":"other","refresh_token":")" + kToken + R"("})";
    ASSERT_TRUE(run({ "secret-tool", "store", "--label=other app", "service", entry.service, "username", entry.account,
                        "target", "default", "application", "other-app" },
        other)
                    .ok);
    // The other program's record has no updated_at; that field is optional, so the record still
    // loads.
    auto loaded = shared_signin::load_shared_record(entry);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->user_id, "other");

    // Storing must take over the other program's item although that one carries extra attributes.
    // A second item with the same service and username would leave each reader to pick one of two
    // sign-ins.
    auto ours = shared_signin::new_shared_record("ours", kToken);
    ASSERT_TRUE(shared_signin::store_shared_record(entry, shared_signin::shared_record_to_json(*ours)).has_value());
    auto search = run({ "secret-tool", "search", "--all", "service", entry.service, "username", entry.account });
    std::size_t items = 0;
    // secret-tool heads each found item with its path in brackets, so every "[/" is one item.
    // Moving at on by one after a match keeps find from returning the same place again.
    for (std::size_t at = 0; (at = search.out.find("[/", at)) != std::string::npos; ++at)
        ++items;
    EXPECT_EQ(items, 1u) << search.out;
    auto lookup = run({ "secret-tool", "lookup", "service", entry.service, "username", entry.account });
    EXPECT_NE(lookup.out.find("\"user_id\":\"ours\""), std::string::npos) << lookup.out;

    // These two bytes are not valid UTF-8. Unlike "not json", which is readable text, such a
    // secret makes both the raw read and the load fail with an error, yet the entry can still be
    // deleted.
    ASSERT_TRUE(run({ "secret-tool", "store", "--label=binary", "service", entry.service, "username", entry.account },
        "\xFF\xFE").ok);
    EXPECT_FALSE(shared_signin::read_keyring_secret(entry).has_value());
    EXPECT_FALSE(shared_signin::load_shared_record(entry).has_value());
    EXPECT_TRUE(shared_signin::delete_shared_record(entry).has_value());
}

// Runs in a child process that has no usable session bus (see ReportsErrorsWithoutABus): the
// keyring client keeps its bus connection for the life of a process.
TEST(SharedSigninKeyringNoBusChild, EveryOperationFails)
{
    if (!g_getenv("KAVLO_TEST_NO_BUS_CHILD"))
        GTEST_SKIP() << "runs only as the child of ReportsErrorsWithoutABus";
    auto entry = unique_entry();
    auto loaded = shared_signin::load_shared_record(entry);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_FALSE(loaded.error().empty());
    // Storing does not require a valid record ("not json" is accepted elsewhere in these tests),
    // so "{}" is not what makes this call fail.
    auto stored = shared_signin::store_shared_record(entry, "{}");
    ASSERT_FALSE(stored.has_value());
    EXPECT_FALSE(stored.error().empty());
    auto deleted = shared_signin::delete_shared_record(entry);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_FALSE(deleted.error().empty());
}

// Covers a bus address where nothing listens and no address at all. In the second case GLib would
// look for a bus socket in XDG_RUNTIME_DIR or start a bus through the display, so the child gets
// an empty runtime directory and no display.
TEST(SharedSigninKeyring, ReportsErrorsWithoutABus)
{
    struct Case {
        const char* name;
        std::optional<std::string> bus_address;
    };
    // Declared outside the loop so that the directory exists while either child runs.
    TempDir runtime;
    const Case cases[] = {
        { "dead socket", "unix:path=" + (runtime.path() / "no-such-socket").string() },
        { "no address", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        signin_test::expect_child_test_passes("SharedSigninKeyringNoBusChild.*",
            { { "KAVLO_TEST_NO_BUS_CHILD", "1" }, { "XDG_RUNTIME_DIR", runtime.path().string() }, { "DISPLAY", std::nullopt },
                { "WAYLAND_DISPLAY", std::nullopt }, { "DBUS_SESSION_BUS_ADDRESS", c.bus_address } });
    }
}

}

namespace {

// Runs in a child under a keyring of its own (see ReachesARestartedDaemon).
TEST(SharedSigninKeyringRestartChild, NextOperationReachesTheNewDaemon)
{
    if (!signin_test::PrivateKeyring::in_child())
        GTEST_SKIP() << "runs only as the child of ReachesARestartedDaemon";
    using signin_test::PrivateKeyring;
    // The daemon claims its bus name only after it forks, so the child can get here first; storing
    // too early could make the bus start another daemon.
    ASSERT_TRUE(PrivateKeyring::wait_for_daemon());
    auto entry = signin_test::unique_entry("restart");
    auto record = shared_signin::new_shared_record("user-1", "refresh-token-0123456789");
    ASSERT_TRUE(shared_signin::store_shared_record(entry, shared_signin::shared_record_to_json(*record)).has_value());
    ASSERT_TRUE(shared_signin::load_shared_record(entry).has_value());

    // No keyring call in between: the bus would start a daemon of its own, with the keyring locked.
    ASSERT_TRUE(PrivateKeyring::stop_daemon());
    ASSERT_TRUE(PrivateKeyring::start_daemon());

    // The first call after the restart must already succeed, with no retry, although this process
    // talked to the old daemon before. The record survives because the new daemon opens the same
    // keyring files.
    auto loaded = shared_signin::load_shared_record(entry);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->user_id, "user-1");
    // Store and delete are tried as well as load, so that each operation is seen to work with the
    // new daemon.
    auto rotated = shared_signin::new_shared_record("user-1", "refresh-token-rotated-01");
    auto stored = shared_signin::store_shared_record(entry, shared_signin::shared_record_to_json(*rotated));
    EXPECT_TRUE(stored.has_value()) << stored.error();
    auto deleted = shared_signin::delete_shared_record(entry);
    EXPECT_TRUE(deleted.has_value()) << deleted.error();
    loaded = shared_signin::load_shared_record(entry);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_FALSE(loaded->has_value());
}

TEST(SharedSigninKeyring, ReachesARestartedDaemon)
{
    if (!signin_test::PrivateKeyring::available())
        GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon";
    // Owns the temporary data and runtime directories that the child's daemon uses, so it must
    // outlive run_child.
    signin_test::PrivateKeyring keyring;
    keyring.run_child("SharedSigninKeyringRestartChild.*");
}

// Runs in a child under a keyring of its own (see ALockedEntryIsTheKeyringsFailure).
TEST(SharedSigninKeyringLockedChild, EveryOperationFailsAndTheEntryStays)
{
    if (!signin_test::PrivateKeyring::in_child())
        GTEST_SKIP() << "runs only as the child of ALockedEntryIsTheKeyringsFailure";
    using signin_test::PrivateKeyring;
    ASSERT_TRUE(PrivateKeyring::wait_for_daemon());
    auto entry = signin_test::unique_entry("locked");
    auto record = shared_signin::new_shared_record("user-1", "refresh-token-0123456789");
    std::string json = shared_signin::shared_record_to_json(*record);
    ASSERT_TRUE(shared_signin::store_shared_record(entry, json).has_value());
    // Only a name at this point: nothing is stored under it before the lock, so it later tests
    // creating an item and not replacing one.
    auto fresh = signin_test::unique_entry("locked-new");
    ASSERT_TRUE(PrivateKeyring::lock_default_collection());

    auto loaded = shared_signin::load_shared_record(entry);
    // The message is built only if the assertion fails, which means loaded holds a value, so
    // looking inside it is valid there.
    ASSERT_FALSE(loaded.has_value()) << "a locked entry read as " << (loaded->has_value() ? "a record" : "no record");
    EXPECT_EQ(loaded.error(), "keyring: the entry is locked");
    auto stored = shared_signin::store_shared_record(entry, json);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), "keyring: the entry is locked");
    // A new item cannot go into the locked collection either.
    EXPECT_FALSE(shared_signin::store_shared_record(fresh, json).has_value());
    auto deleted = shared_signin::delete_shared_record(entry);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), "keyring: the entry is locked");

    // Unlocked again (the daemon restarted with the password), the record is still there.
    ASSERT_TRUE(PrivateKeyring::stop_daemon());
    ASSERT_TRUE(PrivateKeyring::start_daemon());
    // The failed store and delete must have left the old secret byte for byte as it was.
    EXPECT_EQ(shared_signin::read_keyring_secret(entry).value_or(std::nullopt), json);
    // The fallback is a string on purpose: a failed read gives "unreadable", which is not
    // std::nullopt, so this passes only if the read worked and found no item.
    EXPECT_EQ(shared_signin::read_keyring_secret(fresh).value_or("unreadable"), std::nullopt);
}

TEST(SharedSigninKeyring, ALockedEntryIsTheKeyringsFailure)
{
    if (!signin_test::PrivateKeyring::available())
        GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon";
    signin_test::PrivateKeyring keyring;
    keyring.run_child("SharedSigninKeyringLockedChild.*");
}

}
