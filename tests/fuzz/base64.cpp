// The lenient base64 decoder against GLib's on the same symbols, padded the way GLib wants them.
#include "fuzz_support.h"
#include "src/main/download_slot.h"

#include <glib.h>

#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::as_text(data, size);
    auto ours = kavlo::decode_base64_lenient(text);

    std::string symbols;
    bool other_byte = false;
    for (char c : text) {
        if (c == '=')
            break;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            continue;
        bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+'
            || c == '/';
        other_byte = other_byte || !alphabet;
        symbols += c;
    }
    fuzz::require(ours.has_value() == !other_byte, "only bytes outside the alphabet are refused");
    if (!ours)
        return 0;
    // A lone last symbol carries no whole byte; two or three get "=" padding.
    if (symbols.size() % 4 == 1)
        symbols.pop_back();
    while (symbols.size() % 4 != 0)
        symbols += '=';
    gsize length = 0;
    std::unique_ptr<guchar, decltype(&g_free)> theirs(g_base64_decode(symbols.c_str(), &length), g_free);
    fuzz::require(
        *ours == std::string_view(reinterpret_cast<const char*>(theirs.get()), length), "same bytes as GLib");
    return 0;
}
