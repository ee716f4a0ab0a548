#pragma once
// The permission check: which command keys a page may call, judged from its window label and the
// address the engine reports for the calling web view. Pure logic; the GTK layer only feeds it.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

// A URL pattern of the shape the capability uses: a scheme and a host (exact, or "*." and a suffix),
// optionally a port; path, query and fragment are open.
struct UrlPattern {
    std::string scheme;
    std::string hostname;   // "panel.example" or "*.example"
    std::string port;       // "" matches only the scheme's default port
};

struct ExecutionContext {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    UrlPattern remote;      // meaningful for Remote only
};

struct ResolvedCommand {
    std::optional<unsigned> scope_id;
    ExecutionContext context;
    std::vector<std::string> window_globs;
    std::vector<std::string> webview_globs;
};

using ResolvedTable = std::map<std::string, std::vector<ResolvedCommand>, std::less<>>;

// Where a call comes from, as the engine reports it (never as the page claims).
struct CallOrigin {
    bool local = false;     // the calling view shows the application's own scheme
    std::string url;        // its current address when remote
};

struct Permission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
};

struct Manifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission, std::less<>> permissions;
};

struct Authority {
    std::map<std::string, Manifest, std::less<>> manifests;
    ResolvedTable allowed;
    ResolvedTable denied;
    bool has_app_manifest = false;
};

// Shell-style glob where "*" matches any run (also empty); every other character is literal.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

[[nodiscard]] bool url_pattern_match(const UrlPattern& pattern, std::string_view url);
// The origin of an address by the URL rules, serialised as "scheme://host[:port]" (IPv6 hosts in
// brackets, no default port); none when the address does not parse or its origin is opaque. Pages
// of the application's own scheme have the tuple origin the engine gives them.
[[nodiscard]] std::optional<std::string> tuple_origin(std::string_view url);

// The entries that admit the call; empty when the call is refused.
[[nodiscard]] std::vector<const ResolvedCommand*> admitting_entries(const Authority& authority,
    std::string_view command_key, std::string_view window_label, std::string_view webview_label,
    const CallOrigin& origin);

[[nodiscard]] std::string not_allowed_text(std::string_view command_key);

}
