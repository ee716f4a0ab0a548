#include "framework/acl.h"
#include "manifest/context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kPanel = std::string("https://") + KAVLO_PANEL_HOST;
const std::string kSecond = std::string("https://") + KAVLO_SECOND_HOST;
const std::string kMaker = KAVLO_MAKER_DOMAIN;

// Positions in every key's list: local, then the panel host, the second host and the maker's sub-domains.
constexpr std::size_t kLocal = 0, kPanelEntry = 1, kSecondEntry = 2, kSubdomainEntry = 3;

fw::CallOrigin remote(std::string url) { return { false, std::move(url) }; }
const fw::CallOrigin kLocalOrigin { true, "" };

class Permission : public testing::Test {
protected:
    fw::Context context = kavlo::build_context(kavlo::make_embedded_assets());
    const fw::Authority& authority = context.authority;

    // Positions, within the key's list, of the entries that admit the call.
    std::vector<std::size_t> admitted(std::string_view key, std::string_view window, const fw::CallOrigin& origin)
    {
        auto entries = fw::admitting_entries(authority, key, window, window, origin);
        std::vector<std::size_t> positions;
        auto it = authority.allowed.find(key);
        for (const auto* entry : entries) {
            EXPECT_NE(it, authority.allowed.end());
            if (it != authority.allowed.end())
                positions.push_back(static_cast<std::size_t>(entry - it->second.data()));
        }
        return positions;
    }
};

using Positions = std::vector<std::size_t>;
const Positions kRefused {};

TEST_F(Permission, JudgesKeyWindowAndOrigin)
{
    struct Case {
        const char* what;
        std::string key;
        std::string window;
        fw::CallOrigin origin;
        Positions expected;
    };
    const std::string panel_page = kPanel + "/app/training?standalone=1&sv=1.0.0.10";
    const Positions panel { kPanelEntry, kSubdomainEntry };
    const Positions second { kSecondEntry, kSubdomainEntry };
    const Positions subdomain { kSubdomainEntry };
    const Case cases[] = {
        { "panel page in main", "kavlo_rd_info", "main", remote(panel_page), panel },
        { "panel page, framework query", "plugin:window|title", "main", remote(panel_page), panel },
        { "panel page, event listen", "plugin:event|listen", "main", remote(panel_page), panel },
        { "granted name without a handler", "qimo_devtools", "main", remote(panel_page), panel },
        { "second host", "tts_speak", "main", remote(kSecond + "/x"), second },
        { "sub-domain", "tts_speak", "main", remote("https://games." + kMaker + "/a?b=1#c"), subdomain },
        { "deeper sub-domain", "tts_speak", "main", remote("https://a.b." + kMaker + "/"), subdomain },
        { "another domain", "tts_speak", "main", remote("https://example.com/app"), kRefused },
        { "another domain, framework query", "plugin:window|inner_size", "main", remote("https://example.com/"),
            kRefused },
        { "plain http", "kavlo_rd_info", "main", remote("http://" + std::string(KAVLO_PANEL_HOST) + "/app"),
            kRefused },
        { "bare maker domain", "kavlo_rd_info", "main", remote("https://" + kMaker + "/"), kRefused },
        { "domain that only ends like the maker's", "kavlo_rd_info", "main", remote("https://evil" + kMaker + "/"),
            kRefused },
        { "maker's name as a sub-domain elsewhere", "kavlo_rd_info", "main",
            remote("https://" + std::string(KAVLO_PANEL_HOST) + ".example.com/"), kRefused },
        { "panel host as user-info", "kavlo_rd_info", "main",
            remote("https://" + std::string(KAVLO_PANEL_HOST) + "@example.com/"), kRefused },
        { "explicit non-default port", "kavlo_rd_info", "main", remote(kPanel + ":8443/app"), kRefused },
        { "explicit default port", "kavlo_rd_info", "main", remote(kPanel + ":443/app"), panel },
        { "lone percent in the query", "kavlo_rd_info", "main", remote(kPanel + "/app?q=100%"), panel },
        { "lone percent in the fragment", "kavlo_rd_info", "main", remote(kPanel + "/app#50%"), panel },
        { "not an address", "kavlo_rd_info", "main", remote("panel page"), kRefused },
        { "blank remote page", "kavlo_rd_info", "main", remote("about:blank"), kRefused },
        { "no address", "kavlo_rd_info", "main", remote(""), kRefused },
        { "label of a game window", "kavlo_rd_info", "kavlo-game", remote(panel_page), kRefused },
        { "battle prefix alone", "kavlo_rd_info", "kavlo-battle-", remote(panel_page), panel },
        { "battle window", "plugin:window|title", "kavlo-battle-42", remote(panel_page), panel },
        { "private window", "tts_speak", "private-x", remote(panel_page), panel },
        { "private without dash", "tts_speak", "private", remote(panel_page), kRefused },
        { "capital Main", "kavlo_rd_info", "Main", remote(panel_page), kRefused },
        { "main2", "kavlo_rd_info", "main2", remote(panel_page), kRefused },
        { "empty label", "kavlo_rd_info", "", remote(panel_page), kRefused },
        { "window close", "plugin:window|close", "main", remote(panel_page), kRefused },
        { "window set_size", "plugin:window|set_size", "main", remote(panel_page), kRefused },
        { "window inner_size", "plugin:window|inner_size", "main", remote(panel_page), panel },
        { "clear browsing data", "plugin:webview|clear_all_browsing_data", "main", remote(panel_page), kRefused },
        { "upper-case name", "KAVLO_RD_INFO", "main", remote(panel_page), kRefused },
        { "one capital letter", "Tts_speak", "main", remote(panel_page), kRefused },
        { "trailing blank", "tts_speak ", "main", remote(panel_page), kRefused },
        { "group written in capitals", "plugin:WINDOW|title", "main", remote(panel_page), kRefused },
        { "own start page", "kavlo_rd_info", "main", kLocalOrigin, { kLocal } },
        { "own start page, framework query", "plugin:app|app_version", "main", kLocalOrigin, { kLocal } },
        { "own page in a game window", "kavlo_rd_info", "kavlo-game", kLocalOrigin, kRefused },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(admitted(c.key, c.window, c.origin), c.expected);
    }
}

TEST_F(Permission, LocalOriginIgnoresTheReportedAddress)
{
    // A local call is judged as local only: an address beside it cannot add the remote entries.
    fw::CallOrigin origin { true, kPanel + "/app" };
    EXPECT_EQ(admitted("tts_stop", "main", origin), Positions { kLocal });
}

TEST_F(Permission, WebviewGlobsAdmitWhenWindowGlobsDoNot)
{
    fw::Authority custom;
    fw::ResolvedCommand entry { std::nullopt, { fw::ExecutionContext::Kind::Local, {} }, { "main" }, { "side-*" } };
    custom.allowed["cmd"] = { entry };
    EXPECT_EQ(fw::admitting_entries(custom, "cmd", "other", "side-1", kLocalOrigin).size(), 1u);
    EXPECT_EQ(fw::admitting_entries(custom, "cmd", "other", "side", kLocalOrigin).size(), 0u);
}

TEST_F(Permission, DeniedEntryForTheOriginRefusesDespiteAnAllow)
{
    fw::Authority custom = authority;
    fw::ResolvedCommand deny { std::nullopt, { fw::ExecutionContext::Kind::Remote, { "https", KAVLO_PANEL_HOST, "" } },
        { "*" }, {} };
    custom.denied["tts_speak"] = { deny };
    EXPECT_TRUE(fw::admitting_entries(custom, "tts_speak", "main", "main", remote(kPanel + "/app")).empty());
    // The denial names one origin; others keep their entries.
    EXPECT_EQ(fw::admitting_entries(custom, "tts_speak", "main", "main", remote(kSecond + "/app")).size(), 2u);
    EXPECT_EQ(fw::admitting_entries(custom, "tts_speak", "main", "main", kLocalOrigin).size(), 1u);
}

TEST(PermissionText, NamesTheCommandKey)
{
    EXPECT_EQ(fw::not_allowed_text("kavlo_rd_info"), "Command kavlo_rd_info not allowed by ACL");
    EXPECT_EQ(fw::not_allowed_text("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

TEST(GlobMatch, StarIsTheOnlyWildcard)
{
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        { "main", "main", true },
        { "main", "Main", false },
        { "main", "main2", false },
        { "main", "mai", false },
        { "kavlo-battle-*", "kavlo-battle-", true },
        { "kavlo-battle-*", "kavlo-battle-7", true },
        { "kavlo-battle-*", "kavlo-battle", false },
        { "private-*", "private-a-b", true },
        { "*", "", true },
        { "**", "x", true },
        { "a*b*c", "aXbYc", true },
        { "a*b*c", "abc", true },
        { "a*b", "abX", false },
        { "a*a", "a", false },
        { "*a", "baa", true },
        { "*.kavlo.ir", "x.kavlo.ir", true },
        { "*.kavlo.ir", "kavlo.ir", false },
        { "*.kavlo.ir", "x.kavlo.ir.evil", false },
        { "a?b", "axb", false },
        { "a?b", "a?b", true },
        { "[ab]", "a", false },
        { "[ab]", "[ab]", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(fw::glob_match(c.pattern, c.text), c.matches);
    }
}

TEST(UrlPatternMatch, SchemeHostAndPortDecide)
{
    struct Case {
        fw::UrlPattern pattern;
        const char* url;
        bool matches;
    };
    const fw::UrlPattern host { "https", "panel.example", "" };
    const fw::UrlPattern wildcard { "https", "*.example", "" };
    const fw::UrlPattern with_port { "https", "panel.example", "8443" };
    const Case cases[] = {
        { host, "https://panel.example", true },
        { host, "https://panel.example/any/path?q=1#f", true },
        { host, "HTTPS://PANEL.EXAMPLE/", true },
        { host, "https://panel.example:443/", true },
        { host, "https://panel.example:8443/", false },
        { host, "http://panel.example/", false },
        { host, "wss://panel.example/", false },
        { host, "https://user:pw@panel.example/", true },
        { host, "https://a%2Epanel.example/", false },
        { host, "https://%@panel.example/", true },
        { host, "https://panel.example/?q=100%", true },
        { host, "https://pan\xC2\xAD" "el.example/", true },
        { host, "https://pan\xC2\xAD" "el.example%00.evil/", false },
        { fw::UrlPattern { "https", "[::1]", "8080" }, "https://[::1]:8080/", true },
        { fw::UrlPattern { "https", "[::1]", "8080" }, "https://[::1:8080]/", false },
        { wildcard, "https://a.example/", true },
        { wildcard, "https://example/", false },
        { with_port, "https://panel.example:8443/", true },
        { with_port, "https://panel.example/", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(fw::url_pattern_match(c.pattern, c.url), c.matches);
    }
}


TEST(TupleOrigin, SchemeHostAndPortOnly)
{
    struct Case {
        const char* url;
        std::optional<std::string> origin;
    };
    const Case cases[] = {
        { "https://panel.example/app?x=1#f", "https://panel.example" },
        { "HTTPS://Panel.Example:443/", "https://panel.example" },
        { "https://panel.example:8443", "https://panel.example:8443" },
        { "http://127.0.0.1:80/", "http://127.0.0.1" },
        // The page's own address may hold text that a strict parser refuses after the authority.
        { "https://panel.example/app?q=100%", "https://panel.example" },
        { "https://panel.example/50%off", "https://panel.example" },
        // A stray "%" in the user part is kept as it is; the origin stands.
        { "https://%@panel.example/", "https://panel.example" },
        { "https://u%zz:p%@panel.example:8443/", "https://panel.example:8443" },
        // IPv6 hosts keep their brackets, so the port stays apart from the address.
        { "https://[::1]:8080/", "https://[::1]:8080" },
        { "https://[::1:8080]/", "https://[::1:8080]" },
        { "https://[0:0::1]/", "https://[::1]" },
        { "blob:https://panel.example/3f2a", "https://panel.example" },
        { "blob:about:blank", std::nullopt },
        { "shell://localhost/index.html", "shell://localhost" },
        { "kavlo://localhost/index.html", std::nullopt },
        // No host: an opaque origin, equal to nothing, "null" included.
        { "null", std::nullopt },
        { "about:blank", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(fw::tuple_origin(c.url), c.origin);
    }
}

}
