#include "weburl/url.h"

#include "tests/unit/node_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace {

using weburl::parse_url;
using namespace std::literals;

// A non-ASCII label whose ASCII form is longer than a DNS label may be (78 bytes).
constexpr std::string_view kLongLabel = "https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xC3\xA9.com/";

TEST(WebUrl, ParsesTrickyAddresses)
{
    struct Case {
        std::string_view input;
        std::string_view href; // empty: the address is refused
        std::string_view host;
        std::string_view origin;
    };
    const Case cases[] = {
        { "https://PANEL.Kavlo.IR/app/x", "https://panel.kavlo.ir/app/x", "panel.kavlo.ir", "https://panel.kavlo.ir" },
        { "HTTPS://panel.kavlo.ir", "https://panel.kavlo.ir/", "panel.kavlo.ir", "https://panel.kavlo.ir" },
        { "  https://panel.kavlo.ir/a \n", "https://panel.kavlo.ir/a", "panel.kavlo.ir", "https://panel.kavlo.ir" },
        { "\x01https://h/\x1f", "https://h/", "h", "https://h" },
        { "ht\ttps://pa\nnel.kavlo.ir/a\rb", "https://panel.kavlo.ir/ab", "panel.kavlo.ir", "https://panel.kavlo.ir" },
        { "https:panel.kavlo.ir/x", "https://panel.kavlo.ir/x", "panel.kavlo.ir", "https://panel.kavlo.ir" },
        { "https:\\\\h\\a\\b", "https://h/a/b", "h", "https://h" },
        { "https://h:443/", "https://h/", "h", "https://h" },
        { "https://h:0443/", "https://h/", "h", "https://h" },
        { "http://h:80/", "http://h/", "h", "http://h" },
        { "https://h:8443/", "https://h:8443/", "h", "https://h:8443" },
        { "https://h:/", "https://h/", "h", "https://h" },
        { "https://h:65535/", "https://h:65535/", "h", "https://h:65535" },
        { "https://h:65536/", "", "", "" },
        { "https://h:12a/", "", "", "" },
        { "https://u:p@h/", "https://u:p@h/", "h", "https://h" },
        { "https://a@b@h/", "https://a%40b@h/", "h", "https://h" },
        { "https://u@/", "", "", "" },
        { "https:///", "", "", "" },
        { "https://a b/", "", "", "" },
        { "https://a<b/", "", "", "" },
        { "https://a%2Fb/", "", "", "" },
        { "https://EX%41MPLE.com/", "https://example.com/", "example.com", "https://example.com" },
        { "https://b\xC3\xBC" "cher.de/", "https://xn--bcher-kva.de/", "xn--bcher-kva.de", "https://xn--bcher-kva.de" },
        { "https://example.com./", "https://example.com./", "example.com.", "https://example.com." },
        // Hosts go through UTS 46 as a whole: a NUL or "%00" is checked, not cut at.
        { "https://pan\xC2\xAD" "el.kavlo.ir%00.evil.com/"sv, "", "", "" },
        { "https://pan\xC2\xAD" "el.kavlo.ir\0.evil.com/"sv, "", "", "" },
        { "https://pan\xC2\xAD" "el.kavlo.ir/", "https://panel.kavlo.ir/", "panel.kavlo.ir", "https://panel.kavlo.ir" },
        { "https://xn--bcher-kvps/", "", "", "" },
        { "https://xn--/", "", "", "" },
        { "https://\xCC\x81" "a.com/", "", "", "" },
        { "https://a\xE2\x80\x8C" "b.com/", "", "", "" },
        { "https://a\xE2\x80\x8D" "b.com/", "", "", "" },
        { "https://%C2%AD/", "", "", "" },
        { "https://a%C3.com/", "", "", "" },
        { kLongLabel, "https://xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-9eg.com/",
            "xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-9eg.com", "https://xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-9eg.com" },
        { "ws:2-\xCF\xB2", "ws://xn--2--wbc/", "xn--2--wbc", "ws://xn--2--wbc" },
        { "https:\xC3\xA9..", "https://xn--9ca../", "xn--9ca..", "https://xn--9ca.." },
        { "https://a-.b--c.-d/", "https://a-.b--c.-d/", "a-.b--c.-d", "https://a-.b--c.-d" },
        { "https://0x7f.1/", "https://127.0.0.1/", "127.0.0.1", "https://127.0.0.1" },
        { "https://2130706433/", "https://127.0.0.1/", "127.0.0.1", "https://127.0.0.1" },
        { "https://0177.0.0.01/", "https://127.0.0.1/", "127.0.0.1", "https://127.0.0.1" },
        { "https://1.2.3.4./", "https://1.2.3.4/", "1.2.3.4", "https://1.2.3.4" },
        { "https://256.0.0.1/", "", "", "" },
        { "https://1.2.3.4.5/", "", "", "" },
        { "https://09.1.1.1/", "", "", "" },
        { "https://1.2.3.a/", "https://1.2.3.a/", "1.2.3.a", "https://1.2.3.a" },
        { "https://[::1]:8080/", "https://[::1]:8080/", "[::1]", "https://[::1]:8080" },
        { "https://[::1:8080]/", "https://[::1:8080]/", "[::1:8080]", "https://[::1:8080]" },
        { "https://%@panel.kavlo.ir/", "https://%@panel.kavlo.ir/", "panel.kavlo.ir", "https://panel.kavlo.ir" },
        { "blob:https://panel.kavlo.ir:8443/3f2a?x#y", "blob:https://panel.kavlo.ir:8443/3f2a?x#y", "", "https://panel.kavlo.ir:8443" },
        { "blob:ftp://h/x", "blob:ftp://h/x", "", "null" },
        { "blob:nothing", "blob:nothing", "", "null" },
        { "https://[0:0:0:0:0:FFFF:127.0.0.1]/", "https://[::ffff:7f00:1]/", "[::ffff:7f00:1]", "https://[::ffff:7f00:1]" },
        { "https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/", "[1:0:0:2::3]", "https://[1:0:0:2::3]" },
        { "https://[::1/", "", "", "" },
        { "https://[1:2]/", "", "", "" },
        { "https://h/a/./b/../c/%2e%2E/d", "https://h/a/d", "h", "https://h" },
        { "https://h/a/..", "https://h/", "h", "https://h" },
        { "https://h/a b\"<>`{}/?q r'#f g`", "https://h/a%20b%22%3C%3E%60%7B%7D/?q%20r%27#f%20g%60", "h", "https://h" },
        { "https://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", "https://h/%C3%A9?%C3%A9#%C3%A9", "h", "https://h" },
        { "https://h/%zz", "https://h/%zz", "h", "https://h" },
        { "file:///tmp/x", "file:///tmp/x", "", "null" },
        { "file://localhost/tmp", "file:///tmp", "", "null" },
        { "about:blank", "about:blank", "", "null" },
        { "data:text/plain,a b", "data:text/plain,a b", "", "null" },
        { "kavlo://localhost/index.html", "kavlo://localhost/index.html", "localhost", "null" },
        { "mailto:a@b", "mailto:a@b", "", "null" },
        { "", "", "", "" },
        { "no-scheme", "", "", "" },
        { "1http://h/", "", "", "" },
        { "/relative/path", "", "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        auto url = parse_url(c.input);
        if (c.href.empty()) {
            EXPECT_FALSE(url.has_value()) << url->href;
            continue;
        }
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->href, c.href);
        EXPECT_EQ(url->host.value_or(""), c.host);
        EXPECT_EQ(url->origin().value_or("null"), c.origin);
    }
}

TEST(WebUrl, SplitsIntoParts)
{
    auto url = parse_url("https://us%20er:pa:ss@Panel.Kavlo.ir:8443/app/training?standalone=1&sv=1#top");
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "us%20er");
    EXPECT_EQ(url->password, "pa%3Ass");
    EXPECT_EQ(url->host, "panel.kavlo.ir");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/app/training");
    EXPECT_EQ(url->query, "standalone=1&sv=1");
    EXPECT_EQ(url->fragment, "top");

    auto bare = parse_url("https://h");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->port, std::nullopt);
    EXPECT_EQ(bare->query, std::nullopt);
    EXPECT_EQ(bare->fragment, std::nullopt);
    auto empty_query = parse_url("https://h/?#");
    ASSERT_TRUE(empty_query.has_value());
    EXPECT_EQ(empty_query->query, "");
    EXPECT_EQ(empty_query->fragment, "");
    EXPECT_EQ(empty_query->href, "https://h/?#");
}

// What a standard URL parser (Node's `new URL()`) says about each address: [href, host, protocol], or
// null when it throws. Bare JavaScriptCore has no URL class, so Node stands in for the engine.
std::optional<nlohmann::json> reference_views(nlohmann::json const& inputs)
{
    return kavlo::testing::node_json("const inputs = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));"
                                     "const out = inputs.map(x => {"
                                     " try { const u = new URL(x); return [u.href, u.host, u.protocol]; }"
                                     " catch (e) { return null; } });"
                                     "process.stdout.write(JSON.stringify(out));",
        inputs);
}

TEST(WebUrl, AgreesWithAStandardParser)
{
    const std::string_view inputs[] = {
        "https://panel.kavlo.ir/app/training?standalone=1&sv=1.0.0.10",
        "https://PANEL.KAVLO.IR/app/x",
        "https://panel.kavlo.ir:8443/x",
        "https://panel.kavlo.ir:443/x",
        "https://panel.kavlo.ir:/x",
        "https://panel.kavlo.ir:99999/x",
        "   https://panel.kavlo.ir/x   ",
        "\thttps://panel.kavlo.ir/x\n",
        "http://panel.kavlo.ir/x",
        "https://a.panel.kavlo.ir/",
        "https://panel.kavlo.ir.evil.example/",
        "https://evil.example/?panel.kavlo.ir",
        "https://panel.kavlo.ir@evil.example/",
        "https://evil.example@panel.kavlo.ir/",
        "https://user:pass@panel.kavlo.ir/",
        "https://b\xC3\xBC" "cher.de/",
        "https://\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84/",
        "https://\xEF\xBC\xA5\xEF\xBC\xB8.com/",
        "https://a\xE3\x80\x82" "b/",
        "https://xn--bcher-kva.de/",
        "https://pan\xC2\xAD" "el.kavlo.ir%00.evil.com/",
        "https://pan\xC2\xAD" "el.kavlo.ir/",
        "https://xn--bcher-kvps/",
        "https://\xCC\x81" "a.com/",
        kLongLabel,
        "ws:2-\xCF\xB2",
        "https:\xC3\xA9..",
        "https://a\xE2\x80\x8C" "b.com/",
        "https://a\xE2\x80\x8D" "b.com/",
        "https://\xD7\x90" "a.com/",
        "https://1.\xC3\xA9/",
        "https://\xC3\xA9.1/",
        "https://%@panel.kavlo.ir/",
        "https://[::1:8080]/",
        "https://example.com./",
        "https://0x7f.0.0.1/",
        "https://0x7F000001/",
        "https://2130706433/",
        "https://0177.0.0.1/",
        "https://127.1/",
        "https://127.0.1/",
        "https://1.2.3.4./",
        "https://256.256.256.256/",
        "https://4294967296/",
        "https://0x100000000/",
        "https://1.2.3.09/",
        "https://1.2.3.0x/",
        "https://[::1]/",
        "https://[::FFFF:127.0.0.1]/",
        "https://[2001:db8:0:0:1:0:0:1]/",
        "https://[2001:db8::1:0:0:1]:8443/",
        "https://[::1/",
        "https://[1:2:3:4:5:6:7:8:9]/",
        "https:\\\\panel.kavlo.ir\\app\\x",
        "https:/panel.kavlo.ir/x",
        "https:panel.kavlo.ir/x",
        "https:////panel.kavlo.ir/x",
        "HtTpS://panel.kavlo.ir/",
        "https://pa%6Eel.kavlo.ir/",
        "https://pa%zzel.kavlo.ir/",
        "https://a%20b/",
        "https://a^b/",
        "https://a|b/",
        "https:///x",
        "https://u@/x",
        "https://h/a/./b/../../c",
        "https://h/a/%2e/b/%2E%2e/c",
        "https://h/a b/\"q\"/<>/`/{}/",
        "https://h/?a b&'c'=\"d\"<>",
        "https://h/#a b`<>\"",
        "https://h/\xC3\xA9t\xC3\xA9?q=\xC3\xA9#\xC3\xA9",
        "https://h/%41%zz",
        "https://a@b@h/",
        "https://u:p:q@h/",
        "https://u;=[]@h/",
        "wss://h:443/",
        "ws://h:80/",
        "ftp://h:21/",
        "file:///tmp/x",
        "file://localhost/tmp/x",
        "about:blank",
        "data:text/html,<p>hi</p>",
        "kavlo://localhost/index.html",
        "mailto:someone@example.com",
        "no-scheme",
        "",
        "://h",
    };
    nlohmann::json list = nlohmann::json::array();
    for (auto input : inputs)
        list.push_back(std::string(input));
    auto views = reference_views(list);
    if (!views)
        GTEST_SKIP() << "node is not available";
    ASSERT_EQ(views->size(), std::size(inputs));
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
        SCOPED_TRACE(std::string(inputs[i]));
        auto const& view = (*views)[i];
        auto ours = parse_url(inputs[i]);
        ASSERT_EQ(ours.has_value(), !view.is_null()) << (ours ? ours->href : ours.error());
        if (view.is_null())
            continue;
        EXPECT_EQ(ours->href, view[0].get<std::string>());
        std::string host = ours->host.value_or("");
        if (ours->port)
            host += ":" + std::to_string(*ours->port);
        EXPECT_EQ(host, view[1].get<std::string>());
        EXPECT_EQ(ours->scheme + ":", view[2].get<std::string>());
    }
}

}
