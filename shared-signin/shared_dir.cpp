#include "shared-signin/shared_dir.h"

#include "shared-signin/text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace shared_signin {
namespace {

// The low 32 bits of the 64-bit FNV-1a hash; every application derives the same name this way.
std::uint32_t home_hash(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return static_cast<std::uint32_t>(hash);
}

std::string non_empty_env(const char* name)
{
    return env_text(name).value_or("");
}

}

std::filesystem::path shared_signin_dir()
{
    if (auto chosen = non_empty_env("KAVLO_SIGNIN_DIR"); !chosen.empty())
        return chosen;
    std::string base = non_empty_env("XDG_RUNTIME_DIR");
    if (base.empty())
        base = non_empty_env("TMPDIR");
    if (base.empty())
        base = "/tmp";
    char name[32];
    std::snprintf(name, sizeof name, "kavlo-signin-%08x", static_cast<unsigned>(home_hash(non_empty_env("HOME"))));
    return std::filesystem::path(base) / name;
}

std::string os_error_text(int error)
{
    // strerror_r: commands ask for this text from several threads at once.
    char buffer[256];
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error) + ")";
}

std::expected<void, std::string> write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        auto n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(os_error_text(errno));
        if (n == 0)
            return std::unexpected(os_error_text(EIO));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<UniqueFd, std::string> open_existing_shared_dir(std::filesystem::path const& dir)
{
    // Not through a link: one planted under a name others can guess would send our files elsewhere.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return std::unexpected("cannot open " + dir.string() + ": " + os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected("cannot inspect " + dir.string() + ": " + os_error_text(errno));
    if (st.st_uid != ::geteuid())
        return std::unexpected(dir.string() + " belongs to another user");
    return fd;
}

std::expected<UniqueFd, std::string> open_own_shared_dir(std::filesystem::path const& dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected("cannot create " + dir.string() + ": " + os_error_text(ec.value()));
    return open_existing_shared_dir(dir);
}

}
