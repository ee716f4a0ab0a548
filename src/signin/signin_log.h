#pragma once
#include <string_view>

namespace kavlo {

// Writes "[kavlo-signin] <text>" and a line feed to standard error in one write, so lines of
// concurrent writers do not interleave. Never pass a token, ticket or secret.
void signin_log(std::string_view text);

}
