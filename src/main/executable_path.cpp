#include "src/main/executable_path.h"

#include "src/main/process.h"

#include <cerrno>
#include <string_view>

#include <limits.h>
#include <unistd.h>

namespace kavlo {

std::expected<std::string, std::string> executable_path()
{
    std::string path(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0)
        return std::unexpected(process::os_error_text(errno));
    // A full buffer may mean a cut name; PATH_MAX is the most the system hands out anyway.
    if (static_cast<std::size_t>(n) >= path.size())
        return std::unexpected(process::os_error_text(ENAMETOOLONG));
    path.resize(static_cast<std::size_t>(n));
    return path;
}

std::expected<std::string, std::string> program_name()
{
    auto path = executable_path();
    if (!path)
        return path;
    constexpr std::string_view kGone = " (deleted)";
    if (path->ends_with(kGone))
        path->resize(path->size() - kGone.size());
    return path;
}

}
