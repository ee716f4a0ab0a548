#pragma once
// The process's one connection to the Secret Service, and the time bound every keyring operation runs
// under. Only keyring.cpp uses this; it keeps libsecret's types out of every other header.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace shared_signin {

// A D-Bus call that gets no answer within this fails the operation.
inline constexpr std::chrono::seconds kKeyringCallBound { 5 };
// An unlock prompt the user sees may stay open this long; then it is dismissed and the operation fails.
inline constexpr std::chrono::seconds kKeyringPromptBound { 120 };

// Cancels its GCancellable once the operation has waited kKeyringCallBound on the service. While a
// prompt is open the clock stands still (the prompt has a bound of its own) and starts afresh after it.
// Every libsecret call of one operation gets this cancellable; an unlock prompt finds the bound on it.
class KeyringBound {
public:
    KeyringBound();
    KeyringBound(KeyringBound const&) = delete;
    KeyringBound& operator=(KeyringBound const&) = delete;
    ~KeyringBound();

    [[nodiscard]] GCancellable* cancellable() const { return m_cancellable; }
    [[nodiscard]] bool expired() const { return g_cancellable_is_cancelled(m_cancellable); }
    void pause();
    void restart();

    // The bound a cancellable was made for, or null.
    [[nodiscard]] static KeyringBound* of(GCancellable* cancellable);

private:
    void watch();

    GCancellable* m_cancellable;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::chrono::steady_clock::time_point m_due;
    bool m_paused = false;
    bool m_finished = false;
    std::thread m_watcher; // last: it reads the members above
};

// A reference to a SecretService proxy, dropped with the holder.
class ServiceRef {
public:
    explicit ServiceRef(SecretService* service)
        : m_service(service)
    {
    }
    ServiceRef(ServiceRef&& other) noexcept
        : m_service(std::exchange(other.m_service, nullptr))
    {
    }
    ServiceRef& operator=(ServiceRef&&) = delete;
    ServiceRef(ServiceRef const&) = delete;
    ~ServiceRef()
    {
        if (m_service)
            g_object_unref(m_service);
    }
    [[nodiscard]] SecretService* get() const { return m_service; }

private:
    SecretService* m_service;
};

struct KeyringError {
    std::string text;
    bool service_gone = false; // the service went away under the call: worth one try on a new connection
};

// The kept connection, opened on first use and opened anew when the service's bus name has another
// owner now, or the bus connection is closed.
[[nodiscard]] std::expected<ServiceRef, KeyringError> kept_secret_service(KeyringBound const& bound);

// Drops the kept connection, so that the next operation opens a new one.
void forget_secret_service();

// "keyring: <what>: <message>", with the bound's own words when it ran out; takes the error.
[[nodiscard]] KeyringError keyring_error(GError* error, const char* what, KeyringBound const& bound);

}
