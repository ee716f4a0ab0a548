#pragma once
// A call as the dispatcher hands it to a command, for tests that run a command's body directly.
#include "framework/invoke.h"

#include <string>

namespace kavlo::testing {

inline fw::Invoke invoke_of(std::string command, fw::Json args = fw::Json::object(), std::string window_label = {})
{
    fw::Invoke call;
    call.command = std::move(command);
    call.args = std::move(args);
    call.window_label = std::move(window_label);
    return call;
}

}
