#include "src/main/commands.h"
#include "src/main/speech.h"

namespace kavlo {
namespace {

// The answer of the first availability question, for the life of the process, and the speaking run
// a later call ends. Only the tasks of the runtime's ordered queue touch them, one at a time.
speech::TtsCache tts_cache;
speech::Speaker speaker;

}

fw::Answer tts_available(fw::Invoke&) { return speech::tts_available(tts_cache); }

fw::Answer tts_speak(fw::Invoke& call)
{
    auto text = fw::arg_string(call, "text");
    if (!text)
        return std::unexpected(text.error());
    auto lang = fw::arg_opt_string(call, "lang");
    if (!lang)
        return std::unexpected(lang.error());
    auto rate = fw::arg_opt_number(call, "rate");
    if (!rate)
        return std::unexpected(rate.error());
    if (auto spoken = speech::speak(speaker, *text, *lang, *rate); !spoken)
        return std::unexpected(spoken.error());
    return nullptr;
}

fw::Answer tts_stop(fw::Invoke&)
{
    speech::stop(speaker);
    return nullptr;
}

}
