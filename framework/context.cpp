#include "framework/context.h"

#include <brotli/decode.h>

#include <limits>
#include <memory>

namespace fw {
namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream)
{
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
        return std::nullopt;
    std::vector<std::uint8_t> out(stream.size() * 4 + 256);
    const std::uint8_t* next_in = stream.data();
    std::size_t available_in = stream.size();
    std::size_t written = 0;
    for (;;) {
        std::uint8_t* next_out = out.data() + written;
        std::size_t available_out = out.size() - written;
        auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
            &next_out, nullptr);
        written = out.size() - available_out;
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean the stored data is not one stream.
            if (available_in != 0)
                return std::nullopt;
            out.resize(written);
            return out;
        }
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            out.resize(out.size() * 2);
        else
            return std::nullopt; // corrupt, or cut short: no partial page
    }
}

// A dot-separated list of non-empty identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when
// `numeric_rule` is set (pre-release), free otherwise (build metadata).
bool valid_identifiers(std::string_view text, bool numeric_rule)
{
    if (text.empty())
        return false;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('.', start);
        auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty())
            return false;
        bool all_digits = true;
        for (char c : part) {
            bool digit = c >= '0' && c <= '9';
            bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!digit && !letter)
                return false;
            all_digits = all_digits && digit;
        }
        if (numeric_rule && all_digits && part.size() > 1 && part[0] == '0')
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

std::optional<unsigned> parse_number(std::string_view text)
{
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > std::numeric_limits<unsigned>::max())
            return std::nullopt;
    }
    return static_cast<unsigned>(value);
}

}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view path) const
{
    auto it = assets.find(path);
    if (it == assets.end())
        return std::nullopt;
    return brotli_decompress(it->second);
}

std::optional<SemVer> parse_semver(std::string_view text)
{
    SemVer version;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(version.build, false))
            return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(version.pre, true))
            return std::nullopt;
        text = text.substr(0, dash);
    }
    unsigned* fields[] = { &version.major, &version.minor, &version.patch };
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        bool last = i == 2;
        if (last != (dot == std::string_view::npos))
            return std::nullopt;
        auto number = parse_number(text.substr(0, dot));
        if (!number)
            return std::nullopt;
        *fields[i] = *number;
        text = last ? std::string_view {} : text.substr(dot + 1);
    }
    return version;
}

}
