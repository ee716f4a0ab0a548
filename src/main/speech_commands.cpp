#include "src/main/commands.h"

namespace kavlo {

fw::Answer tts_available(fw::Invoke&) { return std::unexpected(std::string("tts_available: not built yet")); }
fw::Answer tts_speak(fw::Invoke&) { return std::unexpected(std::string("tts_speak: not built yet")); }
fw::Answer tts_stop(fw::Invoke&) { return std::unexpected(std::string("tts_stop: not built yet")); }

}
