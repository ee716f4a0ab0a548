#pragma once
// What every fuzz target shares: the input as text, and the stop on a broken invariant (the fuzzer
// keeps the input that caused it).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

// The entry point of every target, called by the fuzzing engine or by the replay tool.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size)
{
    return { reinterpret_cast<const char*>(data), size };
}

inline void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// The text before the first line feed, and the rest after it (empty when there is none).
inline std::pair<std::string_view, std::string_view> split_line(std::string_view text)
{
    auto at = text.find('\n');
    if (at == std::string_view::npos)
        return { text, {} };
    return { text.substr(0, at), text.substr(at + 1) };
}

}
