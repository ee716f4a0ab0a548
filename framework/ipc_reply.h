#pragma once
// Internal: the pending answer of one call, settled once on the main loop.
#include "framework/invoke.h"

#include <functional>
#include <mutex>

namespace fw::detail {

struct PendingReply {
    // Delivers the answer to the page; called on the main thread. Set by the transport.
    std::move_only_function<void(Answer)> deliver;
    // Posts work to the main loop; false when it is gone.
    std::function<bool(std::move_only_function<void()>)> post;
    std::function<bool()> on_main;
    std::once_flag settled;
};

void settle(PendingReply& pending, Answer result);

}
