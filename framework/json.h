#pragma once
#include <nlohmann/json.hpp>

namespace fw {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// JSON text for a page. Text that is not UTF-8 (a path from the environment, say) is sent with
// U+FFFD in place of the bad bytes, instead of throwing out of a main-loop callback.
template <class J> std::string to_page_json(const J& value)
{
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
}
}
