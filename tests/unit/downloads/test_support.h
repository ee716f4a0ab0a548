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

#include <functional>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs `body` in a child process that has a mount namespace of its own, with a tmpfs of `bytes` at
// `where` (an existing folder), so a write there fails for root too once it is full. Answers the
// text `body` gave, or nothing where a mount namespace cannot be made (not root). `mount_flags`
// (MS_NOEXEC, …) go to the tmpfs.
inline std::optional<std::string> in_small_tmpfs(const std::filesystem::path& where, std::size_t bytes,
    const std::function<std::string()>& body, unsigned long mount_flags = 0)
{
    int out[2];
    if (::pipe(out) != 0)
        return std::nullopt;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        std::string text = "\x01";
        std::string size = "size=" + std::to_string(bytes);
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            && ::mount("tmpfs", where.c_str(), "tmpfs", mount_flags, size.c_str()) == 0)
            text = body();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (text == "\x01")
        return std::nullopt;
    return text;
}

}
