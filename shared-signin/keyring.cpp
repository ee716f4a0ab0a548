#include "shared-signin/keyring.h"

#include "shared-signin/text.h"

#include <libsecret/secret.h>

#include <memory>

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

std::string error_text(GError* error, const char* what)
{
    return std::string("keyring: ") + what + ": " + (error && error->message ? error->message : "unknown failure");
}

// The lookup attributes of an entry; empty names would match every item, so they are refused.
std::expected<std::unique_ptr<GHashTable, HashUnref>, std::string> open_keyring_entry(StoreIdentity const& entry)
{
    if (entry.service.empty() || entry.account.empty() || !is_valid_utf8(entry.service) || !is_valid_utf8(entry.account))
        return std::unexpected("keyring: bad entry name");
    std::unique_ptr<GHashTable, HashUnref> attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("username"), const_cast<char*>(entry.account.c_str()));
    return attributes;
}

}

StoreIdentity signin_store_identity()
{
    return { "ir.kavlo.desktop.signin", "shared" };
}

std::expected<std::optional<std::string>, std::string> read_keyring_secret(StoreIdentity const& entry)
{
    auto attributes = open_keyring_entry(entry);
    if (!attributes)
        return std::unexpected(attributes.error());
    GError* raw_error = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_password_lookupv_binary_sync(entry_schema(), attributes->get(), nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (error)
        return std::unexpected(error_text(error.get(), "cannot read the entry"));
    if (!value)
        return std::optional<std::string>();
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
    auto attributes = open_keyring_entry(entry);
    if (!attributes)
        return std::unexpected(attributes.error());
    std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(json.data(), static_cast<gssize>(json.size()), "text/plain"));

    // Storing with our full attribute set would add a second item next to one another application
    // made with different extra attributes; update the existing item instead.
    GError* raw_error = nullptr;
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(nullptr, entry_schema(), attributes->get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK), nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (error)
        return std::unexpected(error_text(error.get(), "cannot look the entry up"));
    if (items) {
        auto* item = SECRET_ITEM(items->data);
        if (!secret_item_set_secret_sync(item, value.get(), nullptr, &raw_error)) {
            error.reset(raw_error);
            return std::unexpected(error_text(error.get(), "cannot replace the secret"));
        }
        return {};
    }

    std::unique_ptr<GHashTable, HashUnref> create(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(create.get(), const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
    g_hash_table_insert(create.get(), const_cast<char*>("username"), const_cast<char*>(entry.account.c_str()));
    g_hash_table_insert(create.get(), const_cast<char*>("target"), const_cast<char*>("default"));
    g_hash_table_insert(create.get(), const_cast<char*>("application"), const_cast<char*>(kApplication));
    if (!secret_password_storev_binary_sync(entry_schema(), create.get(), SECRET_COLLECTION_DEFAULT, kLabel, value.get(),
            nullptr, &raw_error)) {
        error.reset(raw_error);
        return std::unexpected(error_text(error.get(), "cannot store the secret"));
    }
    return {};
}

std::expected<void, std::string> delete_shared_record(StoreIdentity const& entry)
{
    auto attributes = open_keyring_entry(entry);
    if (!attributes)
        return std::unexpected(attributes.error());
    GError* raw_error = nullptr;
    secret_password_clearv_sync(entry_schema(), attributes->get(), nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (error)
        return std::unexpected(error_text(error.get(), "cannot delete the entry"));
    return {};
}

}
