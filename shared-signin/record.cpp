#include "shared-signin/record.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <set>

namespace shared_signin {
namespace {

bool is_ascii_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_record(SharedRecord const& r)
{
    return r.v == 1 && is_valid_user_id(r.user_id) && is_valid_refresh_token(r.refresh_token);
}

// The reader's type rules, one field at a time.
std::optional<std::uint8_t> read_version(nlohmann::json const& value)
{
    if (!value.is_number_integer() || value.is_number_float())
        return std::nullopt;
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        return n <= 255 ? std::optional(static_cast<std::uint8_t>(n)) : std::nullopt;
    }
    auto n = value.get<std::int64_t>();
    return n >= 0 && n <= 255 ? std::optional(static_cast<std::uint8_t>(n)) : std::nullopt;
}

std::optional<std::uint64_t> read_timestamp(nlohmann::json const& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> read_text(nlohmann::json const& value)
{
    if (!value.is_string())
        return std::nullopt;
    return value.get<std::string>();
}

std::optional<SharedRecord> read_fields(nlohmann::json const& v, nlohmann::json const& user_id,
    nlohmann::json const& refresh_token, nlohmann::json const* updated_at)
{
    SharedRecord record;
    auto version = read_version(v);
    auto user = read_text(user_id);
    auto token = read_text(refresh_token);
    if (!version || !user || !token)
        return std::nullopt;
    record.v = *version;
    record.user_id = std::move(*user);
    record.refresh_token = std::move(*token);
    if (updated_at) {
        auto stamp = read_timestamp(*updated_at);
        if (!stamp)
            return std::nullopt;
        record.updated_at = *stamp;
    }
    return record;
}

}

std::uint64_t now_ms()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_valid_user_id(std::string_view user_id)
{
    if (user_id.empty() || user_id.size() > 64)
        return false;
    for (char c : user_id)
        if (!is_ascii_alnum(c) && c != '-' && c != '_')
            return false;
    return true;
}

bool is_valid_refresh_token(std::string_view refresh_token)
{
    if (refresh_token.size() < 16 || refresh_token.size() > 4096)
        return false;
    for (char c : refresh_token)
        if (!is_ascii_alnum(c) && std::string_view("+-./=_~").find(c) == std::string_view::npos)
            return false;
    return true;
}

std::optional<SharedRecord> new_shared_record(std::string_view user_id, std::string_view refresh_token)
{
    if (!is_valid_user_id(user_id) || !is_valid_refresh_token(refresh_token))
        return std::nullopt;
    SharedRecord record;
    record.user_id = user_id;
    record.refresh_token = refresh_token;
    record.updated_at = now_ms();
    return record;
}

std::string shared_record_to_json(SharedRecord const& record)
{
    nlohmann::ordered_json json;
    json["v"] = record.v;
    json["user_id"] = record.user_id;
    json["refresh_token"] = record.refresh_token;
    json["updated_at"] = record.updated_at;
    try {
        return json.dump();
    } catch (nlohmann::json::exception const&) {
        return {};
    }
}

std::optional<SharedRecord> parse_shared_record(std::string_view secret)
{
    // The JSON reader would skip a byte-order mark, which is not JSON white space.
    if (secret.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;

    // A known key given twice makes the secret unreadable; the JSON library would keep the last one.
    static constexpr std::array<std::string_view, 4> known = { "v", "user_id", "refresh_token", "updated_at" };
    std::set<std::string> seen;
    bool duplicate = false;
    auto watch_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            auto const& key = parsed.get_ref<std::string const&>();
            for (auto name : known)
                if (key == name && !seen.insert(key).second)
                    duplicate = true;
        }
        return true;
    };
    auto json = nlohmann::json::parse(secret.begin(), secret.end(), watch_keys, /*allow_exceptions=*/false);
    if (json.is_discarded() || duplicate)
        return std::nullopt;

    std::optional<SharedRecord> record;
    if (json.is_object()) {
        auto v = json.find("v");
        auto user_id = json.find("user_id");
        auto refresh_token = json.find("refresh_token");
        auto updated_at = json.find("updated_at");
        if (v == json.end() || user_id == json.end() || refresh_token == json.end())
            return std::nullopt;
        record = read_fields(*v, *user_id, *refresh_token, updated_at == json.end() ? nullptr : &*updated_at);
    } else if (json.is_array() && (json.size() == 3 || json.size() == 4)) {
        record = read_fields(json[0], json[1], json[2], json.size() == 4 ? &json[3] : nullptr);
    }
    if (!record || !is_record(*record))
        return std::nullopt;
    return record;
}

}
