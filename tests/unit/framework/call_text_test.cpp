#include "framework/call_body.h"
#include "framework/call_limits.h"
#include "framework/call_text.h"
#include "tests/unit/invoke_support.h"

#include <JavaScriptCore/JavaScript.h>
#include <gtest/gtest.h>

#include <vector>

// The engine keeps small blocks of its own that the leak checker of the sanitizer build cannot see
// it holding; they are not ours to free.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libjavascriptcoregtk-4.1.so\n";
}

namespace fw {
namespace {

// The engine's own strings: each text of a case is a script, so that lone surrogates, NUL
// characters and the escapes of JSON.stringify are exactly what a page hands over.
class Engine {
public:
    Engine()
    {
        bytes_of(R"(
            var small = (args) => JSON.stringify(args);
            var large = (name, args) => {
              const rest = Object.assign({}, args);
              delete rest[name];
              return "@" + JSON.stringify(name) + "\n" + JSON.stringify(rest) + "\n" + args[name];
            };)");
    }

    // The value of the script as the page channel carries a string.
    std::string bytes_of(const std::string& script)
    {
        JSStringRef source = JSStringCreateWithUTF8CString(script.c_str());
        JSValueRef exception = nullptr;
        JSValueRef value = JSEvaluateScript(context_, source, nullptr, nullptr, 1, &exception);
        JSStringRelease(source);
        EXPECT_FALSE(exception) << script;
        if (!value)
            return {};
        JSStringRef string = JSValueToStringCopy(context_, value, nullptr);
        const auto* characters = reinterpret_cast<const char16_t*>(JSStringGetCharactersPtr(string));
        std::string bytes = page_text_bytes({ characters, JSStringGetLength(string) });
        JSStringRelease(string);
        return bytes;
    }

private:
    // Never released: the engine's teardown of its VM calls a shared_ptr helper that the sanitizer
    // build's own instrumented copy stands in for, and that copy's type check misfires on it.
    static JSGlobalContextRef shared_context()
    {
        static JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
        return context;
    }
    JSGlobalContextRef context_ = shared_context();
};

// What the UI side makes of a call: its refusal, or the first argument error while reading `keys`
// in order, or each key's text.
std::string answer_of(const std::string& command, const std::string& body, const std::vector<std::string>& keys)
{
    if (auto problem = call_problem(command, body))
        return *problem;
    CallParts parts = read_call_parts(body, 0);
    Invoke call = kavlo::testing::invoke_of(command, std::move(parts.args));
    call.raw_payload = parts.raw;
    call.not_text = std::move(parts.not_text);
    call.large = std::move(parts.large);
    std::string read;
    for (const auto& key : keys) {
        auto text = arg_opt_string(call, key);
        if (!text)
            return text.error();
        read += key + "=" + text->value_or("(none)") + ";";
    }
    return read;
}

TEST(CallText, NoTextIsCutOnItsWayToTheCommand)
{
    const std::string replaced = "\xEF\xBF\xBD";
    auto not_text = [](std::string_view command, std::string_view key) {
        return "invalid argument `" + std::string(key) + "` of command " + std::string(command)
            + ": not valid Unicode text (a lone surrogate)";
    };
    auto unreadable = [](std::string_view command, std::string_view key) {
        return "invalid argument `" + std::string(key) + "` of command " + std::string(command)
            + ": the arguments are not a JSON object";
    };
    struct Case {
        std::string what;
        std::string command; // script
        std::string body;    // script
        std::vector<std::string> keys;
        std::string answer;  // the text itself when `script_answer` is false
        bool script_answer = false;
    };
    const Case cases[] = {
        // Command names: read whole, and a name that is no text is no command's.
        { "lone surrogate in a name", R"("plugin:app|app_name\uD800")", "small({})", {},
            "command plugin:app|app_name" + replaced + replaced + replaced + " not found" },
        { "lone low surrogate in a name", R"("tts_stop\uDC00")", "small({})", {},
            "command tts_stop" + replaced + replaced + replaced + " not found" },
        { "NUL in a name", R"("plugin:app|app_name\u0000")", "small({})", {},
            "command plugin:app|app_name" + replaced + " not found" },
        { "NUL inside a name", R"("kavlo_app_ready\u0000x")", "small({})", {},
            "command kavlo_app_ready" + replaced + "x not found" },
        // A large member (the page sends one of 64 KiB and more after the JSON) and a small one give
        // the same error for the same text, naming the member.
        { "large member, lone surrogate inside", R"("kavlo_update_chunk")",
            R"(large("data", { data: "A".repeat(70000) + "\uD800" + "AAAA" }))", { "data" },
            not_text("kavlo_update_chunk", "data") },
        { "large member, lone surrogate last", R"("kavlo_update_chunk")",
            R"(large("data", { data: "A".repeat(70000) + "\uDBFF" }))", { "data" },
            not_text("kavlo_update_chunk", "data") },
        { "small member, lone surrogate", R"("kavlo_update_chunk")", R"(small({ data: "AB\uD800CD" }))", { "data" },
            not_text("kavlo_update_chunk", "data") },
        { "small member, a later argument", R"("kavlo_open_window")",
            R"(small({ url: "https://panel.kavlo.ir/x", title: "\uD800" }))", { "url", "title" },
            not_text("kavlo_open_window", "title") },
        { "large member, a later argument", R"("kavlo_open_window")",
            R"(large("title", { url: "https://panel.kavlo.ir/x", title: "T".repeat(70000) + "\uDC00" }))",
            { "url", "title" }, not_text("kavlo_open_window", "title") },
        { "small member, nested", R"("kavlo_update_begin")", R"(small({ v: { w: ["\uD800"] }, filename: "a.deb" }))",
            { "filename", "v" }, not_text("kavlo_update_begin", "v") },
        { "a member that is not read", R"("kavlo_update_begin")", R"(small({ filename: "a.deb", note: "x\uD800" }))",
            { "filename" }, "filename=a.deb;" },
        { "a key that is no text", R"("kavlo_update_begin")", R"(small({ ["filename\uD800"]: "x", filename: "a.deb" }))",
            { "filename" }, "filename=a.deb;" },
        { "a JSON-part member beside a large one", R"("kavlo_open_window")",
            R"(large("url", { url: "https://panel.kavlo.ir/" + "x".repeat(70000), title: "\uDFFF" }))",
            { "title" }, not_text("kavlo_open_window", "title") },
        // Whole text arrives whole: pairs, NUL characters, text after them.
        { "large member, a pair", R"("tts_speak")", R"(large("text", { text: "A".repeat(70000) + "\uD83D\uDE00", lang: "fa" }))",
            { "text", "lang" }, R"("text=" + "A".repeat(70000) + "\uD83D\uDE00" + ";lang=fa;")", true },
        { "small member, a pair", R"("tts_speak")", R"(small({ text: "\uD83D\uDE00!" }))", { "text" },
            R"("text=\uD83D\uDE00!;")", true },
        { "large member, a NUL", R"("kavlo_update_chunk")", R"(large("data", { data: "A".repeat(70000) + "\u0000B" }))",
            { "data" }, R"("data=" + "A".repeat(70000) + "\u0000B;")", true },
        { "small member, a NUL", R"("tts_speak")", R"(small({ text: "a\u0000b" }))", { "text" }, R"("text=a\u0000b;")",
            true },
        // Bytes after the JSON value make the arguments unreadable, a NUL before them too.
        { "NUL after the JSON", R"("kavlo_update_begin")",
            R"(small({ filename: "a.deb" }) + "\u0000" + small({ filename: "b.deb" }))", { "filename" },
            unreadable("kavlo_update_begin", "filename") },
        { "NUL alone after the JSON", R"("kavlo_update_begin")", R"(small({ filename: "a.deb" }) + "\u0000")",
            { "filename" }, unreadable("kavlo_update_begin", "filename") },
        { "NUL after the JSON part of a large body", R"("kavlo_update_chunk")",
            R"("@\"data\"\n{}\u0000{\"x\":1}\nQUJD")", { "data" }, unreadable("kavlo_update_chunk", "data") },
        { "NUL after the name of a large member", R"("kavlo_update_chunk")", R"("@\"data\"\u0000x\n{}\nQUJD")",
            { "data" }, unreadable("kavlo_update_chunk", "data") },
        { "text after the JSON", R"("kavlo_update_begin")", R"(small({ filename: "a.deb" }) + " x")", { "filename" },
            unreadable("kavlo_update_begin", "filename") },
    };
    Engine engine;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer = answer_of(engine.bytes_of(c.command), engine.bytes_of(c.body), c.keys);
        EXPECT_EQ(answer, c.script_answer ? engine.bytes_of(c.answer) : c.answer);
    }
}

TEST(CallText, PageTextIsUtf8WithNulsAndWithoutSurrogates)
{
    struct Case {
        std::u16string text;
        std::string bytes;
        bool page_text;
        bool command_text;
    } cases[] = {
        { u"kavlo_app_ready", "kavlo_app_ready", true, true },
        { std::u16string(u"a\0b", 3), std::string("a\0b", 3), true, false },
        { u"\u0633\u0644\u0627\u0645", "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", true, true },
        { u"\U0001F600", "\xf0\x9f\x98\x80", true, true },
        { u"a\xD800", "a\xed\xa0\x80", false, false },
        { u"\xDC00z", "\xed\xb0\x80z", false, false },
        // A high surrogate followed by another high one: both alone.
        { u"\xD800\xD800\xDC00", "\xed\xa0\x80\xf0\x90\x80\x80", false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(page_text_bytes(c.text), c.bytes);
        EXPECT_EQ(is_page_text(c.bytes), c.page_text);
        EXPECT_EQ(is_command_text(c.bytes), c.command_text);
    }
    // Overlong forms and stray bytes are no text either, wherever they stand behind the ASCII.
    for (std::string bytes : { "\xc0\xaf", "\xe0\x80\xaf", "\xff", "\x80" }) {
        for (int ascii : { 0, 7, 8, 9, 64 }) {
            std::string text = std::string(static_cast<std::size_t>(ascii), 'A') + bytes + "AAAA";
            EXPECT_FALSE(is_page_text(text)) << ascii;
        }
    }
}

}
}
