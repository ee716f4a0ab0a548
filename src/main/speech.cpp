#include "src/main/speech.h"

#include "shared-signin/text.h"
#include "src/main/process.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace kavlo::speech {
namespace {

constexpr const char* kSpeechProgram = "spd-say";

// Asks the speech service to drop what it is saying; whether that worked does not matter.
void cancel_speech()
{
    process::Options bounded;
    bounded.time_limit = kChildTimeLimit;
    (void)process::run({ kSpeechProgram, "-C" }, bounded);
}

// First, so that a text still on its way never reaches the service after the cancel that follows.
void end_speaking(Speaker& speaker)
{
    if (speaker.speaking)
        process::end_now(*speaker.speaking, kChildTimeLimit);
    speaker.speaking.reset();
}

}

std::optional<std::string> find_tts_backend()
{
    process::Options quiet;
    quiet.out = process::Stream::Null;
    quiet.err = process::Stream::Null;
    quiet.time_limit = kChildTimeLimit;
    auto probe = process::run({ "which", kSpeechProgram }, quiet);
    if (!probe || probe->exit_code != 0)
        return std::nullopt;
    return std::string(kSpeechProgram);
}

bool tts_available(TtsCache& cache)
{
    if (!cache.probed) {
        cache.present = find_tts_backend().has_value();
        cache.probed = true;
    }
    return cache.present;
}

int rate_value(std::optional<double> rate)
{
    // Single precision on purpose: 1.235 must give 24 (its float product lies just above 23.5).
    // Clamping before the narrowing gives the same float as after it, and keeps huge values such
    // as 1e300 (beyond the float range) out of the conversion.
    float factor = static_cast<float>(std::clamp(rate.value_or(1.0), 0.1, 2.0));
    // Within -90..100 by the clamp above, so the conversion cannot overflow.
    return static_cast<int>(std::round((factor - 1.0f) * 100.0f));
}

std::string_view language_part(std::string_view lang)
{
    return lang.substr(0, lang.find_first_of("-_"));
}

std::expected<void, std::string> check_language(std::string_view lang)
{
    if (lang.size() > kMaxLangBytes)
        return std::unexpected(process::os_error_text(E2BIG));
    for (std::size_t i = 0; i < lang.size(); ++i) {
        auto byte = static_cast<unsigned char>(lang[i]);
        // C0 controls and DEL, and the C1 controls U+0080..U+009F (0xC2 0x80..0x9F in UTF-8).
        bool control = byte < 0x20 || byte == 0x7F
            || (byte == 0xC2 && i + 1 < lang.size() && (static_cast<unsigned char>(lang[i + 1]) & 0xE0) == 0x80);
        if (control)
            return std::unexpected(process::os_error_text(EINVAL));
    }
    return {};
}

std::string_view first_scalars(std::string_view text, std::size_t count)
{
    std::size_t taken = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool starts_scalar = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts_scalar && taken++ == count)
            return text.substr(0, i);
    }
    return text;
}

std::vector<std::string> speak_argv(int rate, const std::optional<std::string>& lang, std::string_view text)
{
    std::vector<std::string> argv { kSpeechProgram, "-r", std::to_string(rate) };
    if (lang) {
        argv.emplace_back("-l");
        argv.emplace_back(language_part(*lang));
    }
    argv.emplace_back("--");
    argv.emplace_back(text);
    return argv;
}

std::expected<void, std::string> speak(Speaker& speaker, std::string_view text,
    const std::optional<std::string>& lang, std::optional<double> rate)
{
    if (lang) {
        if (auto checked = check_language(*lang); !checked)
            return checked;
    }
    if (!find_tts_backend())
        return std::unexpected(std::string("no tts backend"));
    std::string_view prefix = first_scalars(text, kMaxSpokenScalars);
    if (shared_signin::trim_unicode_space(prefix).empty())
        return {};
    end_speaking(speaker);
    cancel_speech();
    process::Options quiet;
    quiet.out = process::Stream::Null;
    quiet.err = process::Stream::Null;
    auto started = process::start_tracked(speak_argv(rate_value(rate), lang, prefix), quiet);
    if (!started)
        return std::unexpected(started.error());
    speaker.speaking = std::move(*started);
    return {};
}

void stop(Speaker& speaker)
{
    end_speaking(speaker);
    if (find_tts_backend())
        cancel_speech();
}

}
