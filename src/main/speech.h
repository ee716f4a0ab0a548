#pragma once
// Speech through the desktop's "spd-say" client: the probe, the argument list and the speaking run.
// Everything here runs on the calling thread and waits for the short child processes it starts, each
// for at most kChildTimeLimit; callers keep the calls in one order, off the main thread.
#include "src/main/process.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo::speech {

inline constexpr std::size_t kMaxSpokenScalars = 400;
// Longer than any language tag in use, far below what a program argument may hold.
inline constexpr std::size_t kMaxLangBytes = 255;
// A probe or a cancel still running after this long is ended and counts as failed.
inline constexpr std::chrono::milliseconds kChildTimeLimit { 2000 };

// "spd-say" when "which" finds it on the search path, else nothing.
[[nodiscard]] std::optional<std::string> find_tts_backend();

// Filled by the first availability question and never refreshed; one caller at a time.
struct TtsCache {
    bool probed = false;
    bool present = false;
};
[[nodiscard]] bool tts_available(TtsCache& cache);

// The speaking run last started, which a stop or the next speech ends if it still runs: its client
// may not have handed the text to the speech service yet, and a cancel reaches only what the
// service holds.
struct Speaker {
    std::optional<process::Running> speaking;
};

// The "-r" value for a rate factor (1.0 when absent), computed in single precision.
[[nodiscard]] int rate_value(std::optional<double> rate);

// The language without its region: "fa-IR" → "fa", "pt_BR" → "pt".
[[nodiscard]] std::string_view language_part(std::string_view lang);

// Whether a language may be handed to the speech program: the client writes it into the speech
// service's line protocol as it is, where a line break would start a command of its own. The error
// is the system's text for what the start would refuse: invalid (control characters) or too long.
[[nodiscard]] std::expected<void, std::string> check_language(std::string_view lang);

// The first `count` Unicode scalar values of a UTF-8 text.
[[nodiscard]] std::string_view first_scalars(std::string_view text, std::size_t count);

// The speaking run's arguments, program name first; the text comes after "--" so that it is never
// taken for an option.
[[nodiscard]] std::vector<std::string> speak_argv(int rate, const std::optional<std::string>& lang, std::string_view text);

// Ends the speaker's run, cancels current speech and starts saying the text's first 400 characters
// without waiting for it. A text that is blank within that prefix, or a refused language, says,
// ends and cancels nothing.
[[nodiscard]] std::expected<void, std::string> speak(Speaker& speaker, std::string_view text,
    const std::optional<std::string>& lang, std::optional<double> rate);

// Ends the speaker's run, then cancels current speech when the speech program is present.
void stop(Speaker& speaker);

}
