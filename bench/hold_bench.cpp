// Time of the handlers that do real work: one 2 MiB update chunk (decode and append to a file; a
// main-thread hold) and one tts_speak call with stand-in speech programs first on PATH (its time on the
// speech queue, off the main thread).
//   hold_bench [chunks] [speak-calls]
#include "framework/call_body.h"
#include "framework/invoke.h"
#include "src/main/commands.h"
#include "src/main/download_slot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 2 * 1024 * 1024;
constexpr std::size_t kChunksPerFile = 32; // a 64 MiB download

// Standard Base64 with padding. Three bytes make one 24-bit word that is cut into four 6-bit
// indexes: "Man" gives "TWFu".
std::string base64(const std::string& bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters, and a 2 MiB chunk
    // needs 2796204.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The step through unsigned char matters: where char is signed, a byte such as 0xFF would
        // sign-extend and overwrite the other bytes of the word.
        auto word = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16
            | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8
            | static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : { 18, 12, 6, 0 })
            out += alphabet[(word >> shift) & 63];
    }
    // One or two bytes remain. "M" gives "TQ==" and "Ma" gives "TWE=". A 2 MiB chunk leaves two,
    // so its text ends in one "=".
    if (std::size_t left = bytes.size() - i) {
        std::uint32_t word = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (left == 2)
            word |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[(word >> 18) & 63];
        out += alphabet[(word >> 12) & 63];
        out += left == 2 ? alphabet[(word >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

struct Figures {
    double p50 = 0, p99 = 0, max = 0; // milliseconds
};

// Sorts its own copy and picks by rank, without interpolation. With 256 samples, p50 is element
// 128 and p99 element 253 (0.99 * 256 = 253.44, cut). The list must not be empty; both callers
// return early on a count of zero.
Figures figures(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
    return { at(0.50), at(0.99), ms.back() };
}

double since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The stream is a temporary, so the file is flushed and closed before the next statement. A script
// still open for writing could not be executed.
void write_script(const fs::path& path, const std::string& body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

// Sends the same body count times and times each pass. Returns 1 on the first failure without
// printing figures, and 0 at once when there is nothing to do.
int chunks(const fs::path& work, std::size_t count)
{
    if (count == 0)
        return 0;
    std::string bytes(kChunk, '\0');
    // The fixed seed gives the same bytes on every run, so figures can be compared.
    std::mt19937_64 random(11);
    for (char& c : bytes)
        c = static_cast<char>(random());
    std::string text = base64(bytes);
    // The chunk call as the page API posts it on the scheme: key, command, then the large string as text.
    const std::string prefix = "key\nkavlo_update_chunk\n";
    // After the prefix come a line naming the large argument, an empty JSON object for the rest,
    // and then the text itself, unescaped.
    std::string body = prefix + "@\"data\"\n{}\n" + text;

    kavlo::GuardedSlot slot;
    std::vector<double> decode_write, with_body;
    for (std::size_t i = 0; i < count; ++i) {
        // Starts a new download at i = 0, 32, 64 and so on, before the clock starts. The announced
        // size is exactly 32 chunks, so the default 256 passes fill eight files.
        if (i % kChunksPerFile == 0) {
            auto begun = kavlo::begin_download(slot, work / "downloads", "bench.deb", kChunk * kChunksPerFile);
            if (!begun) {
                std::fprintf(stderr, "begin_download: %s\n", begun.error().c_str());
                return 1;
            }
        }
        // What the scheme transport and the handler do with the body, in their order.
        std::string received = body; // the transport owns the body it read; not timed
        auto start = Clock::now();
        fw::Invoke call;
        auto parts = fw::read_call_parts(received, prefix.size());
        call.args = std::move(parts.args);
        call.large = std::move(parts.large);
        auto parsed = Clock::now();
        auto data = fw::arg_string_view(call, "data");
        auto count_after = kavlo::append_chunk(slot, *data);
        if (!count_after) {
            std::fprintf(stderr, "append_chunk: %s\n", count_after.error().c_str());
            return 1;
        }
        auto done = Clock::now();
        // The two figures overlap: this one starts after the body is split, the next one also
        // includes the split. Looking up the argument counts in both.
        decode_write.push_back(std::chrono::duration<double, std::milli>(done - parsed).count());
        with_body.push_back(std::chrono::duration<double, std::milli>(done - start).count());
    }
    auto a = figures(decode_write);
    auto b = figures(with_body);
    std::printf("chunk_hold_ms decode+write p50=%.2f p99=%.2f max=%.2f (n=%zu)\n", a.p50, a.p99, a.max, count);
    std::printf("chunk_hold_ms body+decode+write p50=%.2f p99=%.2f max=%.2f (n=%zu)\n", b.p50, b.p99, b.max, count);
    return 0;
}

// Times tts_speak as its caller sees it, from call to answer. Building the call stays outside the
// clock.
int speech(const fs::path& work, std::size_t count)
{
    if (count == 0)
        return 0;
    fs::path fixtures = work / "fixtures";
    fs::create_directories(fixtures);
    write_script(fixtures / "which", "echo \"" + (fixtures / "spd-say").string() + "\"\n");
    write_script(fixtures / "spd-say", "exit 0\n");
    std::string path = fixtures.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    // Changes PATH for the whole process, and programs started later inherit it. It must come
    // before the first tts_speak.
    setenv("PATH", path.c_str(), 1);

    std::vector<double> held;
    for (std::size_t i = 0; i < count; ++i) {
        fw::Invoke call;
        call.command = "tts_speak";
        call.args = { { "text", "Salam, this is a short sentence to say." }, { "lang", "fa-IR" }, { "rate", 1.1 } };
        auto start = Clock::now();
        auto answer = kavlo::tts_speak(call);
        held.push_back(since(start));
        if (!answer) {
            std::fprintf(stderr, "tts_speak: %s\n", answer.error().c_str());
            return 1;
        }
    }
    auto f = figures(held);
    std::printf("tts_speak_hold_ms p50=%.2f p99=%.2f max=%.2f (n=%zu)\n", f.p50, f.p99, f.max, count);
    return 0;
}

}

int main(int argc, char** argv)
{
    // An argument that is not a number becomes 0, which skips that part: "hold_bench 0 50"
    // measures speech only.
    std::size_t chunk_count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    std::size_t speak_count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300;
    std::string pattern = (fs::temp_directory_path() / "kavlo-hold.XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so the path is taken from the string
    // only afterwards.
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path work = pattern;
    int status = chunks(work, chunk_count);
    if (status == 0)
        status = speech(work, speak_count);
    std::error_code ignored;
    // Reached after a failed part too. The error_code form does not throw, so a failed clean-up
    // leaves the exit status as it was.
    fs::remove_all(work, ignored);
    return status;
}
