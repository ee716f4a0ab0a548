// The engine's report as the page gets it: always an object with `installed`, always sendable.
#include "framework/json.h"
#include "fuzz_support.h"
#include "src/remote/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto report = kavlo::remote::engine_report(fuzz::as_text(data, size));
    fuzz::require(report.is_object() && report["installed"] == true, "an object that says installed");
    auto service = report.find("service");
    if (service == report.end() || *service != true)
        fuzz::require(report["id"].is_null(), "no id unless the service runs");
    auto text = fw::to_page_json(report);
    fuzz::require(!fw::Json::parse(text, nullptr, false).is_discarded(), "the page can read it");
    return 0;
}
