#pragma once
// The body of a call as the page channel carries it, read without the engine so that it can be tried alone.
#include "framework/invoke.h"
#include "framework/json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

struct CallArguments {
    Json args = Json::object();
    bool raw = false; // the body held no readable arguments: handlers see no JSON object
    std::vector<std::string> not_text; // see Invoke::not_text
};

struct CallParts {
    Json args = Json::object(); // without the large member
    bool raw = false;
    std::optional<LargeMember> large; // its text points into the body read; `keep` is left empty
    std::vector<std::string> not_text; // see Invoke::not_text; may name the large member
};

// The arguments part, from `start` on: either JSON, or "@" + the JSON name of one large string
// member, a line feed, the JSON of the other members, a line feed and that member's text as it is.
// The page sends large strings that way so that megabytes of base64 are not parsed one character
// at a time, and the text stays where it is, for the argument readers to read in place.
// Each JSON part is read whole: anything after its value makes the arguments unreadable.
[[nodiscard]] CallParts read_call_parts(std::string_view body, std::size_t start);

// The same with the large member among the arguments; the body is taken so that the text moves
// there without a copy.
[[nodiscard]] CallArguments read_call_arguments(std::string body, std::size_t start);

}
