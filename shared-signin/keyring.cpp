#include "shared-signin/keyring.h"

#include "shared-signin/secret_service.h"
#include "shared-signin/text.h"

#include <memory>
#include <type_traits>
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

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct HashUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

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

// The entry as one operation found it: the kept service connection and every item that matches,
// locked ones included. A locked item is never taken for an absent one: reading, writing or deleting
// it is the keyring's failure.
struct KeyringEntry {
    ServiceRef service;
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

std::expected<ItemList, KeyringError> search_items(
    SecretService* service, GHashTable* attributes, SecretSearchFlags flags, KeyringBound const& bound)
{
    GError* raw_error = nullptr;
    ItemList items(secret_service_search_sync(service, entry_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | flags), bound.cancellable(), &raw_error));
    if (raw_error)
        return std::unexpected(keyring_error(raw_error, "cannot look the entry up", bound));
    return items;
}

std::expected<KeyringEntry, KeyringError> open_keyring_entry(
    StoreIdentity const& entry, SecretSearchFlags extra, KeyringBound const& bound)
{
    auto attributes = entry_attributes(entry);
    if (!attributes)
        return std::unexpected(KeyringError { attributes.error() });
    auto service = kept_secret_service(bound);
    if (!service)
        return std::unexpected(service.error());
    auto items = search_items(service->get(), attributes->get(), extra, bound);
    if (!items)
        return std::unexpected(items.error());
    KeyringEntry found { std::move(*service), std::move(*items) };
    if (!found.any_locked())
        return found;

    // Only locked items are unlocked (nothing is asked of the service when none is), and the desktop
    // may prompt the user for it; a prompt that is dismissed, not answered in time or cannot be shown
    // leaves the items locked.
    GList* locked = nullptr;
    for (GList* at = found.items.get(); at; at = at->next)
        if (secret_item_get_locked(SECRET_ITEM(at->data)))
            locked = g_list_prepend(locked, at->data);
    GError* raw_error = nullptr;
    secret_service_unlock_sync(found.service.get(), locked, bound.cancellable(), nullptr, &raw_error);
    g_list_free(locked);
    // A dismissed prompt shows as still locked items below; only a prompt or a call that ran out of
    // time ends the operation here.
    if (raw_error && (bound.expired() || g_error_matches(raw_error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)))
        return std::unexpected(keyring_error(raw_error, "cannot unlock the entry", bound));
    if (raw_error)
        g_error_free(raw_error);
    auto again = search_items(found.service.get(), attributes->get(), extra, bound);
    if (!again)
        return std::unexpected(again.error());
    found.items = std::move(*again);
    return found;
}

// Runs one operation under its own time bound, once more on a new connection when the service went
// away under the first try (a daemon that restarted between two operations).
template <typename T, typename Operation>
std::expected<T, std::string> bounded(Operation operation)
{
    KeyringBound bound;
    std::expected<T, KeyringError> outcome = operation(bound);
    if (!outcome && outcome.error().service_gone && !bound.expired()) {
        forget_secret_service();
        outcome = operation(bound);
    }
    if (!outcome)
        return std::unexpected(std::move(outcome.error().text));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*outcome);
}

}

StoreIdentity signin_store_identity()
{
    return { "ir.kavlo.desktop.signin", "shared" };
}

std::expected<std::optional<std::string>, std::string> read_keyring_secret(StoreIdentity const& entry)
{
    using Secret = std::optional<std::string>;
    return bounded<Secret>([&](KeyringBound const& bound) -> std::expected<Secret, KeyringError> {
        auto opened = open_keyring_entry(entry, SECRET_SEARCH_LOAD_SECRETS, bound);
        if (!opened)
            return std::unexpected(opened.error());
        SecretItem* item = opened->first_unlocked();
        if (!item) {
            if (opened->any_locked())
                return std::unexpected(KeyringError { kLockedText });
            return Secret();
        }
        std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
        if (!value)
            return std::unexpected(KeyringError { "keyring: the secret could not be loaded" });
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        std::string secret(bytes ? bytes : "", bytes ? length : 0);
        if (!is_valid_utf8(secret))
            return std::unexpected(KeyringError { "keyring: the secret is not UTF-8 text" });
        return Secret(std::move(secret));
    });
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
    return bounded<void>([&](KeyringBound const& bound) -> std::expected<void, KeyringError> {
        auto opened = open_keyring_entry(entry, SECRET_SEARCH_NONE, bound);
        if (!opened)
            return std::unexpected(opened.error());
        std::unique_ptr<SecretValue, ValueUnref> value(
            secret_value_new(json.data(), static_cast<gssize>(json.size()), "text/plain"));

        // Storing with our full attribute set would add a second item next to one another application
        // made with different extra attributes; update the existing item instead.
        GError* raw_error = nullptr;
        if (SecretItem* item = opened->first_unlocked()) {
            if (!secret_item_set_secret_sync(item, value.get(), bound.cancellable(), &raw_error))
                return std::unexpected(keyring_error(raw_error, "cannot replace the secret", bound));
            return {};
        }
        if (opened->any_locked())
            return std::unexpected(KeyringError { kLockedText });

        std::unique_ptr<GHashTable, HashUnref> create(g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(create.get(), const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
        g_hash_table_insert(create.get(), const_cast<char*>("username"), const_cast<char*>(entry.account.c_str()));
        g_hash_table_insert(create.get(), const_cast<char*>("target"), const_cast<char*>("default"));
        g_hash_table_insert(create.get(), const_cast<char*>("application"), const_cast<char*>(kApplication));
        if (!secret_service_store_sync(opened->service.get(), entry_schema(), create.get(), SECRET_COLLECTION_DEFAULT,
                kLabel, value.get(), bound.cancellable(), &raw_error))
            return std::unexpected(keyring_error(raw_error, "cannot store the secret", bound));
        return {};
    });
}

std::expected<void, std::string> delete_shared_record(StoreIdentity const& entry)
{
    return bounded<void>([&](KeyringBound const& bound) -> std::expected<void, KeyringError> {
        auto opened = open_keyring_entry(entry, SECRET_SEARCH_NONE, bound);
        if (!opened)
            return std::unexpected(opened.error());
        if (opened->any_locked())
            return std::unexpected(KeyringError { kLockedText });
        for (GList* at = opened->items.get(); at; at = at->next) {
            GError* raw_error = nullptr;
            if (!secret_item_delete_sync(SECRET_ITEM(at->data), bound.cancellable(), &raw_error))
                return std::unexpected(keyring_error(raw_error, "cannot delete the entry", bound));
        }
        return {};
    });
}

}
