#include "framework/acl.h"

#include <glib.h>

#include <memory>

namespace fw {
namespace {

struct UriParts {
    std::string scheme, host, port;
};

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(g_ascii_tolower(c));
    return out;
}

// Only the scheme and the authority are judged, and a valid address may carry text after them that
// GUri rejects (a lone "%" in a query), so the parse stops at the authority. In the engine's
// serialisation neither the user-info nor the host holds "/", "?" or "#", so the cut is exact.
std::string_view scheme_and_authority(std::string_view url)
{
    auto colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//")
        return url;
    return url.substr(0, url.find_first_of("/?#", colon + 3));
}

std::optional<UriParts> split_uri(std::string_view url)
{
    std::string text(scheme_and_authority(url));
    GError* error = nullptr;
    std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &error), g_uri_unref);
    if (!uri) {
        g_clear_error(&error);
        return std::nullopt;
    }
    UriParts parts;
    parts.scheme = lower(g_uri_get_scheme(uri.get()));
    if (const char* host = g_uri_get_host(uri.get()))
        parts.host = lower(host);
    int port = g_uri_get_port(uri.get());
    bool is_default = (parts.scheme == "https" && port == 443) || (parts.scheme == "http" && port == 80);
    if (port >= 0 && !is_default)
        parts.port = std::to_string(port);
    return parts;
}

}

bool glob_match(std::string_view pattern, std::string_view text)
{
    // Iterative wildcard match with one backtrack point: linear in practice for these patterns.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool url_pattern_match(const UrlPattern& pattern, std::string_view url)
{
    auto parts = split_uri(url);
    if (!parts || parts->host.empty())
        return false;
    if (parts->scheme != pattern.scheme || parts->port != pattern.port)
        return false;
    return glob_match(pattern.hostname, parts->host);
}

std::optional<std::string> tuple_origin(std::string_view url)
{
    auto parts = split_uri(url);
    if (!parts || parts->host.empty())
        return std::nullopt;
    std::string origin = parts->scheme + "://" + parts->host;
    if (!parts->port.empty())
        origin += ":" + parts->port;
    return origin;
}

std::vector<const ResolvedCommand*> admitting_entries(const Authority& authority, std::string_view command_key,
    std::string_view window_label, std::string_view webview_label, const CallOrigin& origin)
{
    auto context_matches = [&](const ResolvedCommand& entry) {
        if (entry.context.kind == ExecutionContext::Kind::Local)
            return origin.local;
        return !origin.local && url_pattern_match(entry.context.remote, origin.url);
    };
    auto label_matches = [&](const ResolvedCommand& entry) {
        for (const auto& glob : entry.window_globs)
            if (glob_match(glob, window_label))
                return true;
        for (const auto& glob : entry.webview_globs)
            if (glob_match(glob, webview_label))
                return true;
        return false;
    };

    if (auto denied = authority.denied.find(command_key); denied != authority.denied.end())
        for (const auto& entry : denied->second)
            if (context_matches(entry))
                return {};

    std::vector<const ResolvedCommand*> admitted;
    if (auto it = authority.allowed.find(command_key); it != authority.allowed.end())
        for (const auto& entry : it->second)
            if (context_matches(entry) && label_matches(entry))
                admitted.push_back(&entry);
    return admitted;
}

std::string not_allowed_text(std::string_view command_key)
{
    return "Command " + std::string(command_key) + " not allowed by ACL";
}

}
