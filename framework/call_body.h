#pragma once
// The body of a call as the page channel carries it, read without the engine so that it can be tried alone.
#include "framework/json.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace fw {

struct CallArguments {
    Json args = Json::object();
    bool raw = false; // the body held no readable arguments: handlers see no JSON object
};

// The arguments part, from `start` on: either JSON, or "@" + the JSON name of one large string
// member, a line feed, the JSON of the other members, a line feed and that member's text as it is.
// The page sends large strings that way so that megabytes of base64 are not parsed one character
// at a time; the body is taken so that the text moves into the arguments without a copy.
[[nodiscard]] CallArguments read_call_arguments(std::string body, std::size_t start);

}
