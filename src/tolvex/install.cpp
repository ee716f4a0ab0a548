#include "src/tolvex/install.h"

#include "shared-signin/shared_dir.h"
#include "shared-signin/text.h"
#include "src/main/process.h"
#include "src/main/unique_fd.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavlo::tolvex {
namespace {

using process::os_error_text;

std::expected<void, std::string> copy_contents(int from, int to)
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error_text(errno));
        }
        if (got == 0)
            return {};
        if (auto put = shared_signin::write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got))); !put)
            return put;
    }
}

// Writes the copy under a hidden temporary name in the same folder and renames it over the
// destination only once it is complete, executable and on disk: a failure never leaves a partial
// program under the final name.
std::expected<void, std::string> install_copy(const std::filesystem::path& source, const std::filesystem::path& destination)
{
    auto in = open_regular(source, O_RDONLY);
    if (!in)
        return std::unexpected(in.error());

    std::string temporary = (destination.parent_path() / ("." + destination.filename().native() + ".XXXXXX")).native();
    UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!out)
        return std::unexpected(os_error_text(errno));

    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        out.reset();
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(text));
    };
    if (auto copied = copy_contents(in->get(), out.get()); !copied)
        return fail(copied.error());
    if (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0)
        return fail(os_error_text(errno));
    if (out.close() != 0)
        return fail(os_error_text(errno));
    if (::rename(temporary.c_str(), destination.c_str()) != 0)
        return fail(os_error_text(errno));

    // The new name itself should survive a crash too; failing to sync the folder loses nothing now.
    UniqueFd folder(::open(destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
        (void)::fsync(folder.get());
    return {};
}

fw::Answer install_appimage(const std::filesystem::path& download)
{
    auto home = shared_signin::env_text("HOME");
    if (!home)
        return std::unexpected(std::string("no home"));
    std::filesystem::path applications = std::filesystem::path(*home) / "Applications";
    std::error_code error;
    std::filesystem::create_directories(applications, error);
    if (error)
        return std::unexpected(os_error_text(error.value()));

    std::filesystem::path name = download.filename();
    if (name.empty())
        return std::unexpected(std::string("bad name"));
    std::filesystem::path destination = applications / name;
    if (auto installed = install_copy(download, destination); !installed)
        return std::unexpected(installed.error());
    discard_download(download);

    fw::Json result = fw::Json::object();
    result["exit"] = 0;
    result["path"] = shared_signin::to_valid_utf8(destination.native());
    return result;
}

fw::Answer install_deb(const std::filesystem::path& download)
{
    auto finished = process::run({ "pkexec", "apt-get", "install", "-y", download.native() });
    if (!finished)
        return std::unexpected(finished.error());
    discard_download(download);
    fw::Json result = fw::Json::object();
    result["exit"] = finished->exit_code;
    return result;
}

}

fw::Answer install_package(const std::filesystem::path& download, std::string_view kind)
{
    std::string lower = shared_signin::ascii_lower(shared_signin::to_valid_utf8(download.native()));
    if (lower.ends_with(".appimage") || shared_signin::ascii_lower(kind) == "appimage")
        return install_appimage(download);
    if (lower.ends_with(".deb"))
        return install_deb(download);
    return std::unexpected(std::string("unknown package kind"));
}

DownloadSlot take_download(GuardedSlot& slot, const std::optional<std::string>& answered)
{
    auto locked = slot.lock();
    if (!names_open_download(*locked, answered))
        return {};
    DownloadSlot taken = *locked;
    locked->path.reset();
    return taken;
}

fw::Answer install_download(GuardedSlot& slot, std::string_view kind) { return install_taken(take_download(slot), kind); }

fw::Answer install_taken(const DownloadSlot& taken, std::string_view kind)
{
    if (!taken.path)
        return std::unexpected(std::string("no download in progress"));

    // Here a wrong total is reported as an incomplete download too. Taken out of the slot, the file
    // is this install's alone: no begin, chunk or cancel reaches it any more.
    if (!open_whole_download(taken)) {
        discard_download(*taken.path);
        return std::unexpected(std::string("incomplete download"));
    }
    auto installed = install_package(*taken.path, kind);
    if (!installed)
        discard_download(*taken.path);
    return installed;
}

void cancel_download(GuardedSlot& slot, const std::optional<std::string>& answered)
{
    auto locked = slot.lock();
    if (!names_open_download(*locked, answered))
        return;
    if (auto path = std::exchange(locked->path, std::nullopt))
        discard_download(*path);
    locked->total = 0;
    locked->received = 0;
}

}
