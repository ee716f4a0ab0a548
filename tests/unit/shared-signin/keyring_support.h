#pragma once
// The test keyring: whether the run provides one, and entries that parallel test processes do not share.
#include "shared-signin/keyring.h"

#include "child_test.h"
#include "test_support.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>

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

// A keyring daemon of a test's own. The test runs again as a child under a private session bus with
// no display (so no unlock prompt can be shown), where it may lock, stop and start the daemon without
// touching the keyring that parallel tests share.
class PrivateKeyring {
public:
    static constexpr char kChildFlag[] = "KAVLO_TEST_PRIVATE_KEYRING";

    [[nodiscard]] static bool available()
    {
        for (const char* program : { "dbus-run-session", "gnome-keyring-daemon" }) {
            gchar* found = g_find_program_in_path(program);
            g_free(found);
            if (!found)
                return false;
        }
        return true;
    }
    // True in the child that run_child started.
    [[nodiscard]] static bool in_child() { return g_getenv(kChildFlag) != nullptr; }

    void run_child(std::string const& filter)
    {
        expect_child_test_passes(filter,
            { { kChildFlag, "1" }, { "XDG_DATA_HOME", m_data.path().string() }, { "XDG_RUNTIME_DIR", m_runtime.path().string() },
                { "DISPLAY", std::nullopt }, { "WAYLAND_DISPLAY", std::nullopt }, { "GNOME_KEYRING_CONTROL", std::nullopt },
                { "DBUS_SESSION_BUS_ADDRESS", std::nullopt } },
            { "dbus-run-session", "--", "sh", "-c", "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$@\"",
                "sh" });
    }

    // In the child: the pid of the daemon that owns the Secret Service name, or 0.
    [[nodiscard]] static pid_t daemon_pid()
    {
        GVariant* reply = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"));
        if (!reply)
            return 0;
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return static_cast<pid_t>(pid);
    }

    // In the child: ends the daemon by its pid and waits until it is gone.
    [[nodiscard]] static bool stop_daemon()
    {
        pid_t pid = daemon_pid();
        if (pid <= 0 || ::kill(pid, SIGTERM) != 0)
            return false;
        for (int i = 0; i < 500; ++i) {
            if (::kill(pid, 0) != 0 && daemon_pid() == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // In the child: starts the daemon again on the same keyring files, unlocked with the password.
    [[nodiscard]] static bool start_daemon()
    {
        const char* argv[] = { "gnome-keyring-daemon", "--unlock", "--components=secrets", nullptr };
        GPid pid = 0;
        gint in_fd = -1;
        if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                nullptr, nullptr, &pid, &in_fd, nullptr, nullptr, nullptr))
            return false;
        [[maybe_unused]] auto n = ::write(in_fd, "pw", 2);
        ::close(in_fd);
        ::waitpid(pid, nullptr, 0);
        g_spawn_close_pid(pid);
        return wait_for_daemon();
    }

    // In the child: waits until a daemon owns the Secret Service name (it claims it after it forks).
    [[nodiscard]] static bool wait_for_daemon()
    {
        for (int i = 0; i < 500; ++i) {
            if (daemon_pid() > 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // In the child: locks the default collection, as the desktop does on a timer or at the user's word.
    [[nodiscard]] static bool lock_default_collection()
    {
        GVariant* alias = bus_call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "ReadAlias", g_variant_new("(s)", "default"));
        if (!alias)
            return false;
        const gchar* path = nullptr;
        g_variant_get(alias, "(&o)", &path);
        GVariantBuilder paths;
        g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
        g_variant_builder_add(&paths, "o", path);
        GVariant* locked = bus_call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "Lock", g_variant_new("(ao)", &paths));
        g_variant_unref(alias);
        if (!locked)
            return false;
        g_variant_unref(locked);
        return true;
    }

private:
    static GVariant* bus_call(const char* name, const char* path, const char* interface, const char* method, GVariant* args)
    {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) {
            g_variant_unref(g_variant_ref_sink(args));
            return nullptr;
        }
        GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, args, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        g_object_unref(bus);
        return reply;
    }

    kavlo::testing::TempDir m_data;
    kavlo::testing::TempDir m_runtime;
};

}
