#include "shared-signin/secret_service.h"

#include <memory>
#include <string_view>

namespace shared_signin {
namespace {

constexpr char kBusName[] = "org.freedesktop.secrets";
constexpr char kPromptInterface[] = "org.freedesktop.Secret.Prompt";
constexpr char kBoundKey[] = "kavlo-keyring-bound";
constexpr int kCallBoundMs = static_cast<int>(std::chrono::milliseconds(kKeyringCallBound).count());

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// --- prompts -----------------------------------------------------------------------------------------
// libsecret's own prompt handling waits for the prompt's Completed signal without end, even after it
// dismissed the prompt. Ours waits kKeyringPromptBound at most, then dismisses it and fails.

struct PromptWait {
    GDBusConnection* bus = nullptr;
    std::string owner;
    std::string path;
    guint completed_signal = 0;
    GSource* timer = nullptr;
    GSource* cancelled = nullptr;
    KeyringBound* bound = nullptr;
    bool done = false;
    GVariant* result = nullptr;
};

void dismiss(PromptWait const& wait)
{
    // Not waited for: a service that ignores the prompt may ignore this too.
    g_dbus_connection_call(wait.bus, wait.owner.c_str(), wait.path.c_str(), kPromptInterface, "Dismiss", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallBoundMs, nullptr, nullptr, nullptr);
}

void prompt_wait_free(gpointer data)
{
    auto* wait = static_cast<PromptWait*>(data);
    if (wait->result)
        g_variant_unref(wait->result);
    g_object_unref(wait->bus);
    delete wait;
}

// Ends the wait once: drops the signal and the timers, and lets the operation's own clock run again.
void finish_prompt(GTask* task, GError* error)
{
    auto* wait = static_cast<PromptWait*>(g_task_get_task_data(task));
    if (wait->done) {
        if (error)
            g_error_free(error);
        return;
    }
    wait->done = true;
    if (wait->completed_signal)
        g_dbus_connection_signal_unsubscribe(wait->bus, std::exchange(wait->completed_signal, 0));
    for (GSource** source : { &wait->timer, &wait->cancelled }) {
        if (*source) {
            g_source_destroy(*source);
            g_source_unref(std::exchange(*source, nullptr));
        }
    }
    if (wait->bound)
        wait->bound->restart();
    if (error)
        g_task_return_error(task, error);
    else
        g_task_return_boolean(task, TRUE);
    g_object_unref(task);
}

void on_prompt_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
    gpointer data)
{
    auto* task = static_cast<GTask*>(data);
    auto* wait = static_cast<PromptWait*>(g_task_get_task_data(task));
    if (wait->done)
        return;
    gboolean dismissed = TRUE;
    GVariant* result = nullptr;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)")))
        g_variant_get(parameters, "(bv)", &dismissed, &result);
    if (dismissed || !result) {
        if (result)
            g_variant_unref(result);
        finish_prompt(task, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the prompt was dismissed"));
        return;
    }
    wait->result = result;
    finish_prompt(task, nullptr);
}

gboolean on_prompt_timeout(gpointer data)
{
    auto* task = static_cast<GTask*>(data);
    dismiss(*static_cast<PromptWait*>(g_task_get_task_data(task)));
    finish_prompt(task,
        g_error_new(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the unlock prompt was not answered within %d seconds",
            static_cast<int>(kKeyringPromptBound.count())));
    return G_SOURCE_REMOVE;
}

gboolean on_prompt_cancelled(GCancellable*, gpointer data)
{
    auto* task = static_cast<GTask*>(data);
    dismiss(*static_cast<PromptWait*>(g_task_get_task_data(task)));
    finish_prompt(task, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the operation was cancelled"));
    return G_SOURCE_REMOVE;
}

void on_prompt_shown(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* task = static_cast<GTask*>(data);
    GError* error = nullptr;
    if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error))
        g_variant_unref(reply);
    if (error)
        finish_prompt(task, error); // otherwise the Completed signal or a timer ends the wait
    g_object_unref(task);
}

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType*, GCancellable* cancellable,
    GAsyncReadyCallback callback, gpointer user_data)
{
    GTask* task = g_task_new(self, nullptr, callback, user_data);
    auto* wait = new PromptWait;
    auto* proxy = G_DBUS_PROXY(prompt);
    wait->bus = G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(proxy)));
    gchar* owner = g_dbus_proxy_get_name_owner(proxy);
    wait->owner = owner ? owner : g_dbus_proxy_get_name(proxy);
    g_free(owner);
    wait->path = g_dbus_proxy_get_object_path(proxy);
    wait->bound = cancellable ? KeyringBound::of(cancellable) : nullptr;
    g_task_set_task_data(task, wait, prompt_wait_free);

    // The task holds one reference for finish_prompt; the signal, the timers and the call take their own.
    GMainContext* context = g_main_context_get_thread_default();
    wait->completed_signal = g_dbus_connection_signal_subscribe(wait->bus, wait->owner.c_str(), kPromptInterface, "Completed",
        wait->path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prompt_completed, g_object_ref(task), g_object_unref);
    wait->timer = g_timeout_source_new_seconds(static_cast<guint>(kKeyringPromptBound.count()));
    g_source_set_callback(wait->timer, on_prompt_timeout, g_object_ref(task), g_object_unref);
    g_source_attach(wait->timer, context);
    if (cancellable) {
        wait->cancelled = g_cancellable_source_new(cancellable);
        g_source_set_callback(wait->cancelled, G_SOURCE_FUNC(on_prompt_cancelled), g_object_ref(task), g_object_unref);
        g_source_attach(wait->cancelled, context);
    }
    // The user may take their time: only the prompt's own bound counts from here.
    if (wait->bound)
        wait->bound->pause();
    g_dbus_connection_call(wait->bus, wait->owner.c_str(), wait->path.c_str(), kPromptInterface, "Prompt",
        g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallBoundMs, nullptr, on_prompt_shown,
        g_object_ref(task));
}

GVariant* prompt_finish(SecretService*, GAsyncResult* result, GError** error)
{
    GTask* task = G_TASK(result);
    if (!g_task_propagate_boolean(task, error))
        return nullptr;
    auto* wait = static_cast<PromptWait*>(g_task_get_task_data(task));
    return wait->result ? g_variant_ref(wait->result) : nullptr;
}

struct SyncResult {
    GAsyncResult* result = nullptr;
};

void on_sync_prompt(GObject*, GAsyncResult* result, gpointer data)
{
    static_cast<SyncResult*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

GVariant* prompt_sync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable, const GVariantType* type,
    GError** error)
{
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    SyncResult sync;
    prompt_async(self, prompt, type, cancellable, on_sync_prompt, &sync);
    while (!sync.result)
        g_main_context_iteration(context, TRUE);
    GVariant* value = prompt_finish(self, sync.result, error);
    g_object_unref(sync.result);
    while (g_main_context_iteration(context, FALSE)) { }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return value;
}

void bounded_service_class_init(gpointer klass, gpointer)
{
    auto* service_class = reinterpret_cast<SecretServiceClass*>(klass);
    service_class->prompt_sync = prompt_sync;
    service_class->prompt_async = prompt_async;
    service_class->prompt_finish = prompt_finish;
}

// SecretService with our prompt handling; everything else is libsecret's.
GType bounded_service_type()
{
    static const GType type = g_type_register_static_simple(SECRET_TYPE_SERVICE, "KavloBoundedSecretService",
        sizeof(SecretServiceClass), bounded_service_class_init, sizeof(SecretService), nullptr, GTypeFlags {});
    return type;
}

// --- the kept connection -----------------------------------------------------------------------------

struct KeptService {
    std::mutex mutex;
    SecretService* service = nullptr;
    std::string owner; // the unique bus name that owned the service name when it was opened
};

KeptService& kept()
{
    static KeptService instance;
    return instance;
}

// The unique name that owns the service's bus name now; empty when nobody does (or the bus is silent).
std::string current_owner(GDBusConnection* bus, GCancellable* cancellable)
{
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, kCallBoundMs, cancellable, nullptr);
    if (!reply)
        return {};
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string text = owner ? owner : "";
    g_variant_unref(reply);
    return text;
}

bool is_service_gone(GError const* error)
{
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED)
        || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
}

}

KeyringBound::KeyringBound()
    : m_cancellable(g_cancellable_new())
    , m_due(std::chrono::steady_clock::now() + kKeyringCallBound)
    , m_watcher([this] { watch(); })
{
    g_object_set_data(G_OBJECT(m_cancellable), kBoundKey, this);
}

KeyringBound::~KeyringBound()
{
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
    }
    m_changed.notify_all();
    m_watcher.join();
    // A prompt of this operation may still hold the cancellable: it must not find the bound any more.
    g_object_set_data(G_OBJECT(m_cancellable), kBoundKey, nullptr);
    g_object_unref(m_cancellable);
}

void KeyringBound::pause()
{
    std::lock_guard lock(m_mutex);
    m_paused = true;
}

void KeyringBound::restart()
{
    {
        std::lock_guard lock(m_mutex);
        m_paused = false;
        m_due = std::chrono::steady_clock::now() + kKeyringCallBound;
    }
    m_changed.notify_all();
}

KeyringBound* KeyringBound::of(GCancellable* cancellable)
{
    return static_cast<KeyringBound*>(g_object_get_data(G_OBJECT(cancellable), kBoundKey));
}

void KeyringBound::watch()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_finished)
            return;
        if (m_paused) {
            m_changed.wait(lock);
            continue;
        }
        if (m_changed.wait_until(lock, m_due) == std::cv_status::timeout && !m_paused && !m_finished
            && std::chrono::steady_clock::now() >= m_due) {
            g_cancellable_cancel(m_cancellable);
            return;
        }
    }
}

std::expected<ServiceRef, KeyringError> kept_secret_service(KeyringBound const& bound)
{
    KeptService& k = kept();
    std::lock_guard lock(k.mutex);
    if (k.service) {
        GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(k.service));
        if (!g_dbus_connection_is_closed(bus) && current_owner(bus, bound.cancellable()) == k.owner)
            return ServiceRef(SECRET_SERVICE(g_object_ref(k.service)));
        // The daemon restarted (or the bus went): its sessions and our proxy's view of it are gone.
        g_object_unref(std::exchange(k.service, nullptr));
        k.owner.clear();
    }
    GError* raw_error = nullptr;
    SecretService* service
        = secret_service_open_sync(bounded_service_type(), nullptr, SECRET_SERVICE_NONE, bound.cancellable(), &raw_error);
    if (!service)
        return std::unexpected(keyring_error(raw_error, "cannot reach the Secret Service", bound));
    // Calls that libsecret makes on the service itself get the bound too, not D-Bus's 25 seconds.
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service), kCallBoundMs);
    k.service = service;
    k.owner = current_owner(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), bound.cancellable());
    return ServiceRef(SECRET_SERVICE(g_object_ref(service)));
}

void forget_secret_service()
{
    KeptService& k = kept();
    std::lock_guard lock(k.mutex);
    if (k.service) {
        g_object_unref(std::exchange(k.service, nullptr));
        k.owner.clear();
    }
}

KeyringError keyring_error(GError* raw_error, const char* what, KeyringBound const& bound)
{
    ErrorPtr error(raw_error);
    std::string text = std::string("keyring: ") + what + ": ";
    if (bound.expired() && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        text += "no answer from the Secret Service within " + std::to_string(kKeyringCallBound.count()) + " seconds";
    else
        text += error && error->message ? error->message : "unknown failure";
    return { std::move(text), error && is_service_gone(error.get()) };
}

}
