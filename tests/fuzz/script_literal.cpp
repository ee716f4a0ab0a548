// Script literals: one quoted line of printable text whatever the input; the replay test reads the
// corpus back through a script engine.
#include "fuzz_support.h"
#include "shared-signin/text.h"
#include "src/main/init_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto literal = kavlo::quoted_script_literal(fuzz::as_text(data, size));
    fuzz::require(literal.size() >= 2 && literal.front() == '"' && literal.back() == '"', "quoted");
    fuzz::require(shared_signin::is_valid_utf8(literal), "UTF-8");
    bool escaped = false;
    for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
        auto c = static_cast<unsigned char>(literal[i]);
        fuzz::require(c >= 0x20 && c != 0x7F, "no raw control character");
        fuzz::require(escaped || c != '"', "no bare quote inside");
        escaped = !escaped && c == '\\';
    }
    fuzz::require(!escaped, "no dangling backslash");
    fuzz::require(literal.find("\xE2\x80\xA8") == std::string::npos
            && literal.find("\xE2\x80\xA9") == std::string::npos,
        "no raw line or paragraph separator");
    return 0;
}
