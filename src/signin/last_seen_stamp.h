#pragma once
#include <atomic>
#include <cstdint>

namespace kavlo {

// The sign-out stamp this process last accepted as known: a stamp in the shared directory greater
// than it is a sign-out made elsewhere. Written by the start-up sign-in, the forget-here command and
// the sign-out check; read by the sign-out check. Only ever accessed atomically.
extern std::atomic<std::int64_t> LAST_SEEN_STAMP;

}
