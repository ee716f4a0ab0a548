// Call bodies and the argument readers: whatever the page sends, each reader answers a value of the
// member's type or the framework's argument error, and a member that is no text gets no value at all.
#include "framework/call_body.h"
#include "framework/invoke.h"
#include "fuzz_support.h"

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::as_text(data, size);
    auto read = fw::read_call_arguments(std::string(text), 0);
    fuzz::require(!read.raw || read.args.is_object(), "unreadable bodies give an empty object");

    fw::Invoke call;
    call.command = "fuzz";
    call.args = std::move(read.args);
    call.not_text = std::move(read.not_text);
    std::vector<std::string> keys { "url", "width", "data", "" };
    if (call.args.is_object())
        for (const auto& item : call.args.items())
            keys.push_back(item.key());
    for (const auto& key : keys) {
        if (std::ranges::find(call.not_text, key) != call.not_text.end()) {
            fuzz::require(!fw::arg_string(call, key) && !fw::arg_opt_string(call, key) && !fw::arg_opt_number(call, key)
                    && !fw::arg_opt_u64(call, key),
                "a member that is no text is read by no reader");
            continue;
        }
        auto member = call.args.is_object() ? call.args.find(key) : call.args.end();
        bool present = call.args.is_object() && member != call.args.end();
        bool null = !present || member->is_null();
        if (auto s = fw::arg_string(call, key))
            fuzz::require(
                present && member->is_string() && *s == member->get_ref<const std::string&>(), "string");
        if (auto v = fw::arg_string_view(call, key))
            fuzz::require(
                present && member->is_string() && *v == member->get_ref<const std::string&>(), "string view");
        if (auto s = fw::arg_opt_string(call, key))
            fuzz::require(s->has_value() ? member->is_string() : null, "optional string");
        if (auto n = fw::arg_opt_number(call, key))
            fuzz::require(n->has_value() ? member->is_number() : null, "optional number");
        if (auto n = fw::arg_opt_u64(call, key))
            fuzz::require(n->has_value() ? member->is_number() : null, "optional u64");
    }
    call.responder.release_to_framework();
    return 0;
}
