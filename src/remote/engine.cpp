#include "src/remote/engine.h"

#include "shared-signin/text.h"
#include "src/main/executable_path.h"
#include "src/main/process.h"

namespace kavlo::remote {
namespace {

// Deeper reports are taken as unreadable: printing such a value back to the page would recurse
// once per level.
constexpr int kMaxReportDepth = 127;

std::optional<fw::Json> parse_object_line(std::string_view line)
{
    bool too_deep = false;
    auto watch_depth = [&too_deep](int depth, fw::Json::parse_event_t event, fw::Json&) {
        if ((event == fw::Json::parse_event_t::object_start || event == fw::Json::parse_event_t::array_start)
            && depth >= kMaxReportDepth)
            too_deep = true;
        return !too_deep;
    };
    fw::Json value = fw::Json::parse(line, watch_depth, /*allow_exceptions=*/false);
    if (too_deep || value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

// The first line whose first non-blank character opens an object.
std::string_view object_line(std::string_view text)
{
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (shared_signin::trim_unicode_space(line).starts_with('{'))
            return line;
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return "{}";
}

}

std::vector<std::filesystem::path> engine_candidates()
{
    std::vector<std::filesystem::path> candidates;
    if (auto exe = executable_path(); exe) {
        std::filesystem::path dir = std::filesystem::path(*exe).parent_path();
        if (!dir.empty())
            candidates.push_back(dir / "engine" / kEngineFileName);
    }
    candidates.push_back(std::filesystem::path("/opt/kavlo-remote-desktop") / kEngineFileName);
    candidates.push_back(std::filesystem::path("/usr/bin") / kEngineFileName);
    return candidates;
}

std::optional<std::filesystem::path> find_engine_binary(std::span<const std::filesystem::path> candidates)
{
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec))
            return candidate;
    }
    return std::nullopt;
}

std::expected<std::string, std::string> run_engine(const std::filesystem::path& engine, std::string_view argument,
    const EngineLimits& limits)
{
    process::Options options;
    options.in = process::Stream::Null;
    options.out = process::Stream::Capture;
    options.err = process::Stream::Capture;
    options.time_limit = limits.time;
    options.keep_at_most = limits.kept_per_stream;
    if (std::filesystem::path dir = engine.parent_path(); !dir.empty())
        options.env.emplace_back("APPDIR", dir.string());
    auto finished = process::run({ engine.string(), std::string(argument) }, options);
    if (!finished)
        return std::unexpected(finished.error());
    std::string text = shared_signin::to_valid_utf8(finished->out);
    return std::string(shared_signin::trim_unicode_space(text));
}

fw::Json engine_report(std::string_view output)
{
    fw::Json report = parse_object_line(object_line(output)).value_or(fw::Json::object());
    report["installed"] = true;
    auto service = report.find("service");
    if (service == report.end() || *service != fw::Json(true))
        report["id"] = nullptr;
    return report;
}

}
