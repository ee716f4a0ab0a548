#include "src/tolvex/installed_list.h"

#include "shared-signin/text.h"

#include <filesystem>
#include <memory>

#include <dirent.h>

namespace kavlo::tolvex {
namespace {

bool is_version_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}

std::string version_from_name(std::string_view file_name)
{
    std::size_t i = 0;
    while (i < file_name.size()) {
        if (!is_version_char(file_name[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < file_name.size() && is_version_char(file_name[i]))
            ++i;
        std::string_view run = file_name.substr(start, i - start);
        if (run.front() != '.' && run.find('.') != std::string_view::npos) {
            auto end = run.find_last_not_of('.');
            return std::string(run.substr(0, end + 1));
        }
    }
    return {};
}

std::string program_name(std::string_view file_name)
{
    constexpr std::string_view suffix = ".AppImage";
    while (file_name.ends_with(suffix))
        file_name.remove_suffix(suffix.size());
    return std::string(file_name);
}

fw::Json list_installed_programs()
{
    fw::Json list = fw::Json::array();
    auto home = shared_signin::env_text("HOME");
    if (!home)
        return list;
    std::filesystem::path applications = std::filesystem::path(*home) / "Applications";
    std::unique_ptr<DIR, DirCloser> dir(::opendir(applications.c_str()));
    if (!dir)
        return list;
    for (;;) {
        const dirent* entry = ::readdir(dir.get());
        // End of the listing or a read error: what was collected is the answer.
        if (!entry)
            break;
        std::string_view raw = entry->d_name;
        if (raw == "." || raw == "..")
            continue;
        std::string name = shared_signin::to_valid_utf8(raw);
        if (!shared_signin::ascii_lower(name).ends_with(".appimage"))
            continue;
        fw::Json item = fw::Json::object();
        item["key"] = name;
        item["location"] = shared_signin::to_valid_utf8((applications / std::string(raw)).native());
        item["name"] = program_name(name);
        item["version"] = version_from_name(name);
        list.push_back(std::move(item));
    }
    return list;
}

}
