#pragma once
// Stand-in programs for the tests that start external tools: shell scripts in a throw-away directory
// that append their argument vectors (NUL-separated, one record per run) to a shared log.
#include "tests/unit/shared-signin/test_support.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace program_test {

using Call = std::vector<std::string>;

class ProgramDir {
public:
    [[nodiscard]] std::filesystem::path const& path() const { return m_dir.path(); }
    [[nodiscard]] std::string log_path() const { return (path() / "calls.log").string(); }

    // The shell line that records one run of the program NAME with its arguments.
    [[nodiscard]] std::string record_line(std::string const& name) const
    {
        return "printf '%s\\0' '" + name + "' \"$@\" '" + kEnd + "' >> '" + log_path() + "'\n";
    }

    // A program that records its run, then runs `rest` (shell text).
    std::filesystem::path add_recording(std::string const& name, std::string const& rest = "") const
    {
        return add_script(name, record_line(name) + rest);
    }

    std::filesystem::path add_script(std::string const& name, std::string const& body) const
    {
        return add_script_at(path() / name, body);
    }

    static std::filesystem::path add_script_at(std::filesystem::path const& file, std::string const& body)
    {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "#!/bin/sh\n" << body;
        ::chmod(file.c_str(), 0755);
        return file;
    }

    [[nodiscard]] std::vector<Call> calls() const
    {
        std::ifstream in(log_path(), std::ios::binary);
        std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<Call> out;
        Call current;
        std::size_t start = 0;
        for (std::size_t nul; (nul = log.find('\0', start)) != std::string::npos; start = nul + 1) {
            std::string word = log.substr(start, nul - start);
            if (word == kEnd) {
                out.push_back(std::move(current));
                current.clear();
            } else {
                current.push_back(std::move(word));
            }
        }
        return out;
    }

    // Waits (at most half a minute) until `count` runs are recorded, for programs nobody waits for.
    [[nodiscard]] bool wait_for_calls(std::size_t count) const
    {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (calls().size() < count) {
            if (std::chrono::steady_clock::now() > give_up)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    static constexpr const char* kEnd = "<end-of-run>";
    signin_test::TempDir m_dir;
};

}
