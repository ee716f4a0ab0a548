#include "framework/acl.h"

#include "weburl/url.h"

namespace fw {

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
    // The address's components as the URL rules give them: the port is empty for the default one.
    auto parsed = weburl::parse_url(url);
    if (!parsed || !parsed->host || parsed->host->empty())
        return false;
    std::string port = parsed->port ? std::to_string(*parsed->port) : "";
    if (parsed->scheme != pattern.scheme || port != pattern.port)
        return false;
    return glob_match(pattern.hostname, *parsed->host);
}

std::optional<std::string> tuple_origin(std::string_view url)
{
    auto parsed = weburl::parse_url(url);
    if (!parsed)
        return std::nullopt;
    // The engine gives pages of the application's own scheme a tuple origin, as it does for any
    // registered scheme with a host; the URL rules leave such origins to the engine.
    if (parsed->scheme == "shell" && parsed->host && !parsed->host->empty())
        return "shell://" + *parsed->host + (parsed->port ? ":" + std::to_string(*parsed->port) : "");
    return parsed->origin();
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
