// Call bodies and the argument readers: whatever the page sends, each reader answers a value of the
// member's type or the framework's argument error.
#include "framework/call_body.h"
#include "framework/invoke.h"
#include "fuzz_support.h"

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
    std::vector<std::string> keys { "url", "width", "data", "" };
    if (call.args.is_object())
        for (const auto& item : call.args.items())
            keys.push_back(item.key());
    for (const auto& key : keys) {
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
