#include "shared-signin/keyring.h"

#include "shared-signin/text.h"

// The session path, to close the transfer session an operation opened.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace shared_signin {
namespace {

constexpr char kApplication[] = "kavlo-training";
constexpr char kLabel[] = "Kavlo shared sign-in";

// Items are matched by their attributes alone, not by the schema name, so that entries written by the
// maker's other applications are found as well.
const SecretSchema* entry_schema()
{
    static const SecretSchema schema = [] {
        SecretSchema s {};
        s.name = "org.freedesktop.Secret.Generic";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = { "service", SECRET_SCHEMA_ATTRIBUTE_STRING };
        s.attributes[1] = { "username", SECRET_SCHEMA_ATTRIBUTE_STRING };
        s.attributes[2] = { "target", SECRET_SCHEMA_ATTRIBUTE_STRING };
        s.attributes[3] = { "application", SECRET_SCHEMA_ATTRIBUTE_STRING };
        return s;
    }();
    return &schema;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct HashUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

std::string error_text(GError* error, const char* what)
{
    return std::string("keyring: ") + what + ": " + (error && error->message ? error->message : "unknown failure");
}

// A connection to the Secret Service of its own for one operation: a daemon that restarted since the
// last operation is reached afresh, and its transfer session is closed again at the end.
class ServiceConnection {
public:
    static std::expected<ServiceConnection, std::string> open()
    {
        GError* raw_error = nullptr;
        SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &raw_error);
        ErrorPtr error(raw_error);
        if (!service)
            return std::unexpected(error_text(error.get(), "cannot reach the Secret Service"));
        return ServiceConnection(service);
    }
    ServiceConnection(ServiceConnection&& other) noexcept
        : m_service(std::exchange(other.m_service, nullptr))
    {
    }
    ServiceConnection& operator=(ServiceConnection&&) = delete;
    ServiceConnection(ServiceConnection const&) = delete;
    ~ServiceConnection()
    {
        if (!m_service)
            return;
        if (const gchar* session = secret_service_get_session_dbus_path(m_service)) {
            auto* proxy = G_DBUS_PROXY(m_service);
            GVariant* reply = g_dbus_connection_call_sync(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
                session, "org.freedesktop.Secret.Session", "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply)
                g_variant_unref(reply);
        }
        g_object_unref(m_service);
    }
    [[nodiscard]] SecretService* get() const { return m_service; }

private:
    explicit ServiceConnection(SecretService* service)
        : m_service(service)
    {
    }
    SecretService* m_service;
};

// The lookup attributes of an entry; empty names would match every item, so they are refused.
std::expected<std::unique_ptr<GHashTable, HashUnref>, std::string> entry_attributes(StoreIdentity const& entry)
{
    if (entry.service.empty() || entry.account.empty() || !is_valid_utf8(entry.service) || !is_valid_utf8(entry.account))
        return std::unexpected("keyring: bad entry name");
    std::unique_ptr<GHashTable, HashUnref> attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("username"), const_cast<char*>(entry.account.c_str()));
    return attributes;
}

// The entry opened for one operation: its own service connection and every item that matches it,
// locked ones included. A locked item is never taken for an absent one: reading, writing or
// deleting it is the keyring's failure.
struct KeyringEntry {
    ServiceConnection service;
    ItemList items; // dropped before the service they belong to

    [[nodiscard]] SecretItem* first_unlocked() const
    {
        for (GList* at = items.get(); at; at = at->next)
            if (!secret_item_get_locked(SECRET_ITEM(at->data)))
                return SECRET_ITEM(at->data);
        return nullptr;
    }
    [[nodiscard]] bool any_locked() const
    {
        for (GList* at = items.get(); at; at = at->next)
            if (secret_item_get_locked(SECRET_ITEM(at->data)))
                return true;
        return false;
    }
};

constexpr char kLockedText[] = "keyring: the entry is locked";

std::expected<KeyringEntry, std::string> open_keyring_entry(StoreIdentity const& entry, SecretSearchFlags extra)
{
    auto attributes = entry_attributes(entry);
    if (!attributes)
        return std::unexpected(attributes.error());
    auto service = ServiceConnection::open();
    if (!service)
        return std::unexpected(service.error());
    // Asking to unlock lets the desktop prompt the user; a prompt that is dismissed, or that cannot be
    // shown, leaves the items locked.
    GError* raw_error = nullptr;
    ItemList items(secret_service_search_sync(service->get(), entry_schema(), attributes->get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra), nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (error)
        return std::unexpected(error_text(error.get(), "cannot look the entry up"));
    return KeyringEntry { std::move(*service), std::move(items) };
}

}

StoreIdentity signin_store_identity()
{
    return { "ir.kavlo.desktop.signin", "shared" };
}

std::expected<std::optional<std::string>, std::string> read_keyring_secret(StoreIdentity const& entry)
{
    auto opened = open_keyring_entry(entry, SECRET_SEARCH_LOAD_SECRETS);
    if (!opened)
        return std::unexpected(opened.error());
    SecretItem* item = opened->first_unlocked();
    if (!item) {
        if (opened->any_locked())
            return std::unexpected(std::string(kLockedText));
        return std::optional<std::string>();
    }
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value)
        return std::unexpected(std::string("keyring: the secret could not be loaded"));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    if (!is_valid_utf8(secret))
        return std::unexpected("keyring: the secret is not UTF-8 text");
    return std::optional<std::string>(std::move(secret));
}

std::expected<std::optional<SharedRecord>, std::string> load_shared_record(StoreIdentity const& entry)
{
    auto secret = read_keyring_secret(entry);
    if (!secret)
        return std::unexpected(secret.error());
    if (!*secret)
        return std::optional<SharedRecord>();
    return parse_shared_record(**secret);
}

std::expected<void, std::string> store_shared_record(StoreIdentity const& entry, std::string_view json)
{
    auto opened = open_keyring_entry(entry, SECRET_SEARCH_NONE);
    if (!opened)
        return std::unexpected(opened.error());
    std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(json.data(), static_cast<gssize>(json.size()), "text/plain"));

    // Storing with our full attribute set would add a second item next to one another application
    // made with different extra attributes; update the existing item instead.
    GError* raw_error = nullptr;
    if (SecretItem* item = opened->first_unlocked()) {
        if (!secret_item_set_secret_sync(item, value.get(), nullptr, &raw_error)) {
            ErrorPtr error(raw_error);
            return std::unexpected(error_text(error.get(), "cannot replace the secret"));
        }
        return {};
    }
    if (opened->any_locked())
        return std::unexpected(std::string(kLockedText));

    std::unique_ptr<GHashTable, HashUnref> create(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(create.get(), const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
    g_hash_table_insert(create.get(), const_cast<char*>("username"), const_cast<char*>(entry.account.c_str()));
    g_hash_table_insert(create.get(), const_cast<char*>("target"), const_cast<char*>("default"));
    g_hash_table_insert(create.get(), const_cast<char*>("application"), const_cast<char*>(kApplication));
    if (!secret_service_store_sync(opened->service.get(), entry_schema(), create.get(), SECRET_COLLECTION_DEFAULT, kLabel,
            value.get(), nullptr, &raw_error)) {
        ErrorPtr error(raw_error);
        return std::unexpected(error_text(error.get(), "cannot store the secret"));
    }
    return {};
}

std::expected<void, std::string> delete_shared_record(StoreIdentity const& entry)
{
    auto opened = open_keyring_entry(entry, SECRET_SEARCH_NONE);
    if (!opened)
        return std::unexpected(opened.error());
    if (opened->any_locked())
        return std::unexpected(std::string(kLockedText));
    for (GList* at = opened->items.get(); at; at = at->next) {
        GError* raw_error = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(at->data), nullptr, &raw_error)) {
            ErrorPtr error(raw_error);
            return std::unexpected(error_text(error.get(), "cannot delete the entry"));
        }
    }
    return {};
}

}
