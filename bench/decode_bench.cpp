// Base64 decoding of one 2 MiB chunk as the page sends it: the shell's lenient decoder beside
// GLib's, and the JSON parse that the scheme transport does on the same body first.
#include "framework/json.h"
#include "src/main/download_slot.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

constexpr std::size_t kChunk = 2 * 1024 * 1024;

const std::string& chunk_text()
{
    static const std::string text = [] {
        std::string bytes(kChunk, '\0');
        std::mt19937_64 random(7);
        for (char& c : bytes)
            c = static_cast<char>(random());
        gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
        std::string out(encoded);
        g_free(encoded);
        return out;
    }();
    return text;
}

void lenient(benchmark::State& state)
{
    const std::string& text = chunk_text();
    for (auto _ : state) {
        auto decoded = kavlo::decode_base64_lenient(text);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void glib(benchmark::State& state)
{
    const std::string& text = chunk_text();
    for (auto _ : state) {
        gsize size = 0;
        guchar* decoded = g_base64_decode(text.c_str(), &size);
        benchmark::DoNotOptimize(decoded);
        g_free(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A chunk sent as JSON, {"data":"…"}, read into the framework's JSON value: the cost that the page
// API avoids by sending large strings beside the JSON.
void json_args(benchmark::State& state)
{
    std::string body = "{\"data\":\"" + chunk_text() + "\"}";
    for (auto _ : state) {
        auto args = fw::Json::parse(body, nullptr, false);
        benchmark::DoNotOptimize(args);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

}

BENCHMARK(lenient)->Name("decode_base64_lenient/2MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(glib)->Name("g_base64_decode/2MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(json_args)->Name("json_parse_chunk_args/2MiB")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
