#include "shared-signin/stamp.h"

#include "shared-signin/shared_dir.h"
#include "shared-signin/text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <random>

namespace shared_signin {
namespace {

constexpr char kStampName[] = "signed-out-at";
// Far more than any number with white space around it needs.
constexpr std::size_t kMaxStampBytes = 4096;

std::string temporary_name()
{
    std::random_device random;
    return std::string(kStampName) + "." + std::to_string(::getpid()) + "." + std::to_string(random()) + ".tmp";
}

}

std::optional<std::int64_t> parse_signed_out_at(std::string_view text)
{
    if (!is_valid_utf8(text))
        return std::nullopt;
    text = trim_unicode_space(text);
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    // from_chars takes a "-" but not a "+".
    std::string_view number = text[0] == '+' ? digits : text;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return value;
}

std::int64_t read_signed_out_at(std::filesystem::path const& shared_dir)
{
    // Another user's directory (one pre-created under the guessable name) could force sign-outs.
    auto dir = open_existing_shared_dir(shared_dir);
    if (!dir)
        return 0;
    // Non-blocking, so that a FIFO planted under the name cannot stall the caller.
    UniqueFd fd(::openat(dir->get(), kStampName, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    std::string text;
    char buffer[512];
    for (;;) {
        auto n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 0;
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxStampBytes)
            return 0;
    }
    return parse_signed_out_at(text).value_or(0);
}

std::int64_t next_signed_out_at(std::int64_t now, std::int64_t stored)
{
    std::int64_t after = stored == std::numeric_limits<std::int64_t>::max() ? stored : stored + 1;
    return now > after ? now : after;
}

namespace {

std::expected<void, std::string> replace_by_rename(int dir, std::string const& text)
{
    std::string temporary = temporary_name();
    UniqueFd file(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file)
        return std::unexpected("cannot create the stamp: " + os_error_text(errno));
    auto written = write_all(file.get(), text);
    // Close errors count: on some file systems a full disk shows only here.
    if (file.close() != 0 && written)
        written = std::unexpected(os_error_text(errno));
    if (!written) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return std::unexpected("cannot write the stamp: " + written.error());
    }
    if (::renameat(dir, temporary.c_str(), dir, kStampName) != 0) {
        int error = errno;
        ::unlinkat(dir, temporary.c_str(), 0);
        return std::unexpected("cannot replace the stamp: " + os_error_text(error));
    }
    return {};
}

// Overwrites the file's own bytes, then cuts what is left: a stamp never has fewer digits than the one
// before, so this needs no new block on a full disk. A link planted under the name is not followed.
std::expected<void, std::string> rewrite_in_place(int dir, std::string const& text)
{
    UniqueFd file(::openat(dir, kStampName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0)
        return std::unexpected("cannot open the stamp: " + os_error_text(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(std::string("the stamp is not a regular file"));
    auto written = write_all(file.get(), text);
    if (!written)
        return std::unexpected("cannot rewrite the stamp: " + written.error());
    if (::ftruncate(file.get(), static_cast<off_t>(text.size())) != 0 || file.close() != 0)
        return std::unexpected("cannot rewrite the stamp: " + os_error_text(errno));
    return {};
}

}

std::expected<void, std::string> write_signed_out_at(std::filesystem::path const& shared_dir, std::int64_t stamp)
{
    auto dir = open_own_shared_dir(shared_dir);
    if (!dir)
        return std::unexpected(dir.error());
    std::string text = std::to_string(stamp) + "\n";
    auto replaced = replace_by_rename(dir->get(), text);
    if (replaced)
        return {};
    // No room for a second file (a full disk, a quota): the file that is there takes the new value.
    auto rewritten = rewrite_in_place(dir->get(), text);
    if (!rewritten)
        return std::unexpected(replaced.error() + "; " + rewritten.error());
    return {};
}

}
