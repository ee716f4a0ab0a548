#pragma once
// Fixture programs and helpers for the download and add-on tests.
#include "tests/unit/test_support.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace kavlo::testing {

// A shell script that writes its arguments, one a line, to `record` (atomically, by rename) and
// exits with `exit_code`.
inline void write_recording_program(const std::filesystem::path& program, const std::filesystem::path& record,
    int exit_code = 0)
{
    write_file(program,
        "#!/bin/sh\n"
        "printf '%s\\n' \"$0\" \"$@\" > '" + record.string() + ".part'\n"
        "/bin/mv '" + record.string() + ".part' '" + record.string() + "'\n"
        "exit " + std::to_string(exit_code) + "\n");
    std::filesystem::permissions(program, std::filesystem::perms(0755));
}

// A plain encoder, written from the alphabet, to check the decoder against.
inline std::string encode_base64(const std::string& bytes, bool pad = true)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8
            | static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += alphabet[(v >> shift) & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad)
            out += "==";
    } else if (rest == 2) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad)
            out += "=";
    }
    return out;
}

// Waits for a file that a detached child writes; gives up after a generous deadline.
inline std::optional<std::string> read_when_present(const std::filesystem::path& path)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(path))
            return read_file(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

}
